/*
 * Window keyboard shortcuts on a shortcut controller in the bubble phase, each firing a detailed
 * action. Every Shortcut record is owned by its GTK callback action and freed with it. A Liveness
 * watch in the record makes callbacks that outlive the KeyShortcuts object do nothing, including
 * page script answers that arrive later. For keys that a text field might own, the action is
 * deferred: the page runs textFieldFocusedScript, and the action fires only when the answer is not
 * true.
 */
#include "app/KeyShortcuts.h"

#include "base/Log.h"

#include <string_view>

namespace pp::app {

const char* textFieldFocusedScript() {
    // The script follows shadow roots and iframes down to the element that really has focus. A
    // frame whose document cannot be read throws and stops the descent at the iframe, which counts
    // as no text field. An input without a type counts as text; the listed types do not.
    return R"((function () {
  var element = document.activeElement;
  for (;;) {
    if (element && element.shadowRoot && element.shadowRoot.activeElement) {
      element = element.shadowRoot.activeElement;
    } else if (element && element.tagName === "IFRAME") {
      try { element = element.contentDocument.activeElement; } catch (e) { break; }
    } else {
      break;
    }
  }
  if (!element) return false;
  if (element.isContentEditable || element.tagName === "TEXTAREA") return true;
  if (element.tagName !== "INPUT") return false;
  var notText = ["button", "checkbox", "color", "file", "hidden", "image", "radio", "range", "reset", "submit"];
  return notText.indexOf((element.type || "text").toLowerCase()) < 0;
})())";
}

// owner reaches the page for the text-field question; alive tells whether that owner still exists;
// yieldsToTextFields is fixed once, from the key, when the shortcut is added.
struct KeyShortcuts::Shortcut {
    KeyShortcuts* owner;
    Liveness::Watch alive;
    std::string actionName;
    bool yieldsToTextFields;
};

namespace {

// Examples: "BackSpace" with Ctrl yields, "Escape" alone yields, "<Primary>s" does not. Shift
// alone counts as no modifier here, so "<Shift>a" yields too.
bool yieldsToTextFields(guint key, GdkModifierType modifiers) {
    if (key == GDK_KEY_BackSpace || key == GDK_KEY_Delete || key == GDK_KEY_KP_Delete) return true;
    return (modifiers & (GDK_CONTROL_MASK | GDK_ALT_MASK | GDK_SUPER_MASK | GDK_META_MASK | GDK_HYPER_MASK)) == 0;
}

// Only the application's actions are used; a missing or disabled one lets the key go on.
bool actionEnabled(GtkWidget* widget, const std::string& detailedName) {
    constexpr std::string_view kPrefix = "app.";
    // A name outside "app." is not checked and counts as enabled.
    if (!detailedName.starts_with(kPrefix)) return true;
    GtkRoot* root = gtk_widget_get_root(widget);
    GtkApplication* application = GTK_IS_WINDOW(root) ? gtk_window_get_application(GTK_WINDOW(root)) : nullptr;
    // A widget that is not in a window of an application has no application actions, so the key
    // passes on.
    if (!application) return false;
    const std::string name = detailedName.substr(kPrefix.size());
    return g_action_group_has_action(G_ACTION_GROUP(application), name.c_str()) &&
           g_action_group_get_action_enabled(G_ACTION_GROUP(application), name.c_str());
}

}  // namespace

KeyShortcuts::KeyShortcuts(GtkWindow* window, JSScriptHandler& page) : m_window(window), m_page(page) {
    // Bubble phase: the focused web view has had the key, and let it go, before the window sees it.
    // (Application accelerators run in the capture phase, before the page; none are used.)
    m_controller = gtk_shortcut_controller_new();
    gtk_event_controller_set_propagation_phase(m_controller, GTK_PHASE_BUBBLE);
    gtk_event_controller_set_name(m_controller, "pp-key-shortcuts");
    gtk_widget_add_controller(GTK_WIDGET(m_window), m_controller);
}

bool KeyShortcuts::add(const std::string& accelerator, const std::string& actionName) {
    guint key = 0;
    GdkModifierType modifiers{};
    // A parse that succeeds but gives key 0 is refused too, since it would bind no key.
    if (!gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers) || key == 0) {
        log::error("Unknown keyboard shortcut {}", accelerator);
        return false;
    }
    // Freed by the destroy notify of the callback action, not by this class.
    auto* shortcut = new Shortcut{this, m_liveness.watch(), actionName, yieldsToTextFields(key, modifiers)};
    GtkShortcutAction* action = gtk_callback_action_new(
        +[](GtkWidget* widget, GVariant*, gpointer data) -> gboolean {
            auto* entry = static_cast<Shortcut*>(data);
            // FALSE tells GTK the key was not handled, so it keeps propagating.
            if (!entry->alive.alive() || !actionEnabled(widget, entry->actionName)) return FALSE;
            if (!entry->yieldsToTextFields) {
                return gtk_widget_activate_action_variant(widget, entry->actionName.c_str(), nullptr);
            }
            // The page has let the key go, but a text field may still own it (Escape, Backspace in
            // an empty field): ask the page before acting.
            GtkWidget* target = widget;
            // The script answers later, but the key is claimed now with TRUE; when the answer says
            // a text field has focus the key is simply dropped, not passed on.
            entry->owner->m_page.evaluateScript(
                textFieldFocusedScript(),
                [alive = entry->alive, target, name = entry->actionName](std::optional<nlohmann::json> focused) {
                    if (!alive.alive()) return;
                    // Only a boolean true holds the action back; a failed script (no answer) or
                    // any other value lets it fire.
                    if (focused && focused->is_boolean() && focused->get<bool>()) return;
                    gtk_widget_activate_action_variant(target, name.c_str(), nullptr);
                });
            return TRUE;
        },
        shortcut, +[](gpointer data) { delete static_cast<Shortcut*>(data); });
    GtkShortcutTrigger* trigger = gtk_keyval_trigger_new(key, modifiers);
    // gtk_shortcut_new takes over the trigger and the action, and the controller takes over the
    // shortcut.
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(m_controller), gtk_shortcut_new(trigger, action));
    return true;
}

}  // namespace pp::app
