#pragma once

// The window's keyboard shortcuts, taken after the page: the web view sees every key first, and a
// shortcut fires only for a key the page did not consume (WebKit hands such keys back to GTK,
// where they bubble up to the window). A shortcut without Ctrl, Alt or Super, and Backspace or
// Delete with any modifier, also leaves the key alone while a text field of the page has focus:
// there it belongs to the field. Main thread only.

#include "base/GObjectPtr.h"
#include "base/Liveness.h"
#include "core/bridge/ScriptHandler.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace pp::app {

class KeyShortcuts {
public:
    KeyShortcuts(GtkWindow* window, JSScriptHandler& page);
    KeyShortcuts(const KeyShortcuts&) = delete;
    KeyShortcuts& operator=(const KeyShortcuts&) = delete;

    // `accelerator` as gtk_accelerator_parse reads it ("<Primary>s", "BackSpace"); `actionName`
    // a detailed action name ("app.quit"). A disabled or missing action lets the key go on.
    // Answers false for an accelerator GTK cannot read.
    bool add(const std::string& accelerator, const std::string& actionName);

private:
    struct Shortcut;
    GtkWindow* m_window;
    JSScriptHandler& m_page;
    GtkEventController* m_controller = nullptr;  // owned by the window
    Liveness m_liveness;
};

// The script that answers whether a text field (an editable input, a text area, editable content)
// of the page has focus.
const char* textFieldFocusedScript();

}  // namespace pp::app
