#pragma once

// Takes folders dropped onto the main window: a drop target for file lists on the window, in the
// capture phase so that folders dropped over the web view reach it too. The dropped folders
// become chosen folders of the image library exactly as the folder chooser adds them; files are
// refused (a drag of files alone is left to the widgets beneath, the web view among them). The
// veil that dims the window while a modal web window is shown is the window's own
// (`Window::setSimulateDeactivation`).
//
// Main thread only.

#include "base/GObjectPtr.h"
#include "base/Result.h"
#include "core/images/ImageError.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace pp::app {

class DragDestinationView {
public:
    // Adds the folders as chosen folders (stops at the first failure and posts the root change
    // notification when all were added).
    using AddFolders = std::function<Result<void, ImageError>(const std::vector<std::filesystem::path>&)>;

    DragDestinationView(GtkWidget* window, AddFolders addFolders);
    // Takes the drop target off the window.
    ~DragDestinationView();
    DragDestinationView(const DragDestinationView&) = delete;
    DragDestinationView& operator=(const DragDestinationView&) = delete;

    // The folders among the dropped items, in order; files and missing items are left out.
    static std::vector<std::filesystem::path> droppedFolders(const GdkFileList* files);

    // Test mode only: delivers the items as a drop through the drop target's own "drop" handler.
    // Answers what the handler answered (true when the drop was taken).
    bool deliverDropForTesting(const std::vector<std::filesystem::path>& items);

private:
    static gboolean onDrop(GtkDropTarget* target, const GValue* value, double x, double y, gpointer data);
    static void onValueLoaded(GtkDropTarget* target, GParamSpec*, gpointer data);
    static GdkDragAction onEnter(GtkDropTarget* target, double x, double y, gpointer data);
    bool drop(const GdkFileList* files);

    // Held here as well as by the window, so that it can be taken off again whatever went first.
    GObjectPtr<GtkDropTarget> m_target;
    AddFolders m_addFolders;
};

}  // namespace pp::app
