#pragma once

// The heads-up text ("toast") centred over the main window, and the modal progress window shown
// in front of it until the page hides it. Main thread only.

#include "app/Window.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace pp::app {

class HudController {
public:
    explicit HudController(Window& window);
    // Shows the text for max(1, seconds) seconds. A second toast replaces the text; the first
    // toast's hiding still takes the heads-up away at its own time.
    void showToast(const std::string& text, double seconds);
    bool isVisible() const;
    std::string text() const;

private:
    GtkWidget* m_box = nullptr;
    GtkWidget* m_label = nullptr;
    // Counts the toasts shown: only the hiding scheduled by the latest one takes the window away.
    std::shared_ptr<unsigned> m_toasts = std::make_shared<unsigned>(0);
};

class ModalProgressWindowController {
public:
    ModalProgressWindowController(Window& window, std::string iconPath);
    ~ModalProgressWindowController();
    void show(const std::string& text);
    void hide();
    bool isShown() const { return m_window != nullptr; }

private:
    Window& m_main;
    std::string m_iconPath;
    GtkWidget* m_window = nullptr;
};

// The application's styles (heads-up window, veil).
void installApplicationStyles();

}  // namespace pp::app
