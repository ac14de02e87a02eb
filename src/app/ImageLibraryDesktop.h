#pragma once

// The desktop side of the image library: the folder chooser (GtkFileChooserNative, folders,
// several) and folder icons from the icon theme (folders dropped on the window: DragDestinationView).
// Main thread.

#include "core/images/FolderChooser.h"
#include "core/images/ImageLibraryContext.h"

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace pp::app {

class GtkFolderChooser : public FolderChooser {
public:
    explicit GtkFolderChooser(std::function<GtkWindow*()> parent) : m_parent(std::move(parent)) {}
    void chooseFolders(std::function<void(std::vector<std::filesystem::path>)> chosen) override;

private:
    std::function<GtkWindow*()> m_parent;
};

// PNG bytes of the icon theme's folder icon at 64 × 64 pixels.
FolderIconProvider themeFolderIconProvider();

// The open panel of the "file" web object: files of the given types (extensions), one or several.
// Calls the completion once, with no paths when cancelled.
void chooseFiles(GtkWindow* parent, const std::vector<std::string>& types, bool multiple,
                 std::function<void(std::vector<std::filesystem::path>)> completion);

// The save panel of project exports: proposes `proposedName` with the file type `extension` and
// calls the completion once with the chosen file, which carries that extension (added when the
// typed name lacks it), or with none when cancelled.
void chooseSaveFile(GtkWindow* parent, const std::string& title, const std::string& proposedName,
                    const std::string& extension, std::function<void(std::optional<std::filesystem::path>)> completion);

// Asks whether `applicationName` may show the user's photo catalogue `catalogueName`: true when
// allowed, false when refused, none when the dialog was closed otherwise. In test mode the answer
// comes from the file named by PASSEPARTOUT_TEST_DIALOGS ("ok" allows, anything else refuses).
void askPhotoCatalogueConsent(GtkWindow* parent, const std::string& applicationName, const std::string& catalogueName,
                              std::function<void(std::optional<bool>)> answer);

}  // namespace pp::app
