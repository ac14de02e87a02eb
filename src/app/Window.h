#pragma once

// The main window: a GtkApplicationWindow whose content is a `DeactivatableView` holding the web
// view, with an overlay for the heads-up text. While `simulateDeactivation` is set (a modal web
// window is in front) the window refuses focus and its content ignores pointer input.
// Main thread only.

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace pp::app {

class Window {
public:
    explicit Window(GtkApplication* application);
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    GtkWindow* gtkWindow() const { return GTK_WINDOW(m_window); }
    // The view that receives the web view.
    GtkWidget* container() const { return m_container; }
    // The overlay over the container, for the heads-up text and the deactivation veil.
    GtkOverlay* overlay() const { return GTK_OVERLAY(m_overlay); }
    // The row above the content that holds the application menu (hidden until it is built).
    GtkBox* menuBar() const { return GTK_BOX(m_menuBar); }

    void setContent(GtkWidget* webView);
    void setTitle(const std::string& title);
    void setBackgroundColor(const GdkRGBA& color);

    bool simulateDeactivation() const { return m_simulateDeactivation; }
    void setSimulateDeactivation(bool deactivated);

    // Called when the user presses the close button; the window itself never closes by it.
    std::function<void()> onCloseRequest;

private:
    GtkWidget* m_window = nullptr;
    GtkWidget* m_overlay = nullptr;
    GtkWidget* m_menuBar = nullptr;
    GtkWidget* m_container = nullptr;
    GtkWidget* m_veil = nullptr;
    bool m_simulateDeactivation = false;
};

// Parses "#rgb", "#rgba", "#rrggbb", "#rrggbbaa" (also with "0x" or no prefix); any other length is
// opaque black. Parsing stops at the first character that is not hexadecimal.
GdkRGBA colorFromHex(const std::string& text);

}  // namespace pp::app
