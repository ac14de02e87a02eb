/*
 * Builds the window's menu bar from the bundle's menu description once the web view has finished
 * initializing. Each shown item becomes an Entry owned by m_entries. An item with something to run
 * gets a GSimpleAction named "menu-<n>" in the application's action map, and, when it has an
 * accelerator, a KeyShortcuts binding. Top-level items become buttons in the bar box, and submenus
 * become popover menus built from GMenu sections. Core items take their title and enabled state
 * from page scripts, asked again whenever their top-level popover opens; container items map fixed
 * identifiers to localized titles and ContainerActions callbacks.
 */
#include "app/MenuController.h"

#include "base/Log.h"
#include "base/MainQueue.h"

#include <webkit/webkit.h>
#include "core/bridge/ValueInjecter.h"

#include <cstdio>
#include <cstdlib>

namespace pp::app {

struct MenuController::Entry {
    MenuItem descriptor;
    GMenu* section = nullptr;  // the section that holds the item
    std::string actionName;    // "menu-<n>" in the application's action map; empty for none
    GSimpleAction* action = nullptr;
    std::string title;
    bool enabled = true;
    GObjectPtr<GMenu> submenu;
    // topLevel is the index of the top-level item the entry sits under (its own for a top-level
    // entry); it selects which entries to refresh when a popover opens.
    size_t topLevel = 0;
    GtkWidget* button = nullptr;  // for top-level entries
};

namespace {

// Index of the first item whose action attribute and label both match; an empty actionName matches
// an item without an action. Answers -1 when none does.
int indexInSection(GMenu* section, const std::string& actionName, const std::string& label) {
    const int count = g_menu_model_get_n_items(G_MENU_MODEL(section));
    for (int i = 0; i < count; ++i) {
        GCharPtr action;
        GCharPtr itemLabel;
        char* actionText = nullptr;
        char* labelText = nullptr;
        // With the "s" format the attribute strings are newly allocated; the GCharPtrs free them.
        g_menu_model_get_item_attribute(G_MENU_MODEL(section), i, G_MENU_ATTRIBUTE_ACTION, "s", &actionText);
        g_menu_model_get_item_attribute(G_MENU_MODEL(section), i, G_MENU_ATTRIBUTE_LABEL, "s", &labelText);
        action.reset(actionText);
        itemLabel.reset(labelText);
        const std::string expectedAction = actionName.empty() ? "" : "app." + actionName;
        if ((action ? action.get() : "") == expectedAction && (itemLabel ? itemLabel.get() : "") == label) return i;
    }
    return -1;
}

}  // namespace

Result<std::unique_ptr<MenuController>, LaunchFailure> MenuController::create(const Bundle& bundle,
                                                                              JSScriptHandler& evaluator,
                                                                              GtkApplication* application,
                                                                              GtkBox* menuBar, KeyShortcuts& shortcuts,
                                                                              ContainerActions actions) {
    std::map<std::string, bool> hiddenItems;
    // The hidden table is optional: when absent nothing is hidden, and a malformed table is logged
    // while the launch goes on with nothing hidden. The menu description itself is required.
    if (auto hidden = bundle.readResource("hiddenMenu", "json", "sync")) {
        auto table = parseHiddenTable(*hidden);
        if (table) {
            hiddenItems = table.value();
        } else {
            log::error("Error loading hidden menu items: {}", table.error());
        }
    }
    auto text = bundle.readResource("menu", "json");
    if (!text) return fail(LaunchFailure{"Error loading menu: the bundle has no menu.json"});
    auto description = parseMenuDescription(*text);
    if (!description) return fail(LaunchFailure{"Error loading menu: " + description.error()});
    // Plain new, since make_unique cannot reach the private constructor.
    return std::unique_ptr<MenuController>(new MenuController(bundle, evaluator, application, menuBar, shortcuts,
                                                              std::move(actions), std::move(hiddenItems),
                                                              std::move(description).value()));
}

MenuController::MenuController(const Bundle& bundle, JSScriptHandler& evaluator, GtkApplication* application,
                               GtkBox* menuBar, KeyShortcuts& shortcuts, ContainerActions actions,
                               std::map<std::string, bool> hidden, std::vector<MenuItem> description)
    : m_bundle(bundle),
      m_evaluator(evaluator),
      m_application(application),
      m_menuBar(menuBar),
      m_shortcuts(shortcuts),
      m_actions(std::move(actions)),
      m_hidden(std::move(hidden)),
      m_description(std::move(description)) {
    // The menu waits for this notification because core items ask the page for their state.
    m_observer = NotificationCenter::shared().addObserver(kWebViewDidCompleteInitialization,
                                                          [this](const Notification&) { createMenu(); });
}

MenuController::~MenuController() {
    // Each action this controller added is taken out of the application's map and its own
    // reference dropped, so the menu's actions stop being reachable once it is gone.
    for (auto& entry : m_entries) {
        if (entry->action) {
            g_action_map_remove_action(G_ACTION_MAP(m_application), entry->actionName.c_str());
            g_object_unref(entry->action);
        }
    }
}

std::string MenuController::containerTitle(const std::string& identifier) const {
    static const std::map<std::string, std::string> kKeys = {
        {"application.about", "platform.menu.application.about"},
        {"application.hide", "platform.menu.application.hide"},
        {"application.quit", "platform.menu.application.quit"},
        {"edit", "platform.menu.edit.title"},
        {"edit.cut", "platform.menu.edit.cut"},
        {"edit.copy", "platform.menu.edit.copy"},
        {"edit.paste", "platform.menu.edit.paste"},
        {"edit.selectAll", "platform.menu.edit.selectAll"},
        {"window", "platform.menu.window.title"},
        {"window.minimize", "platform.menu.window.minimize"},
    };
    // "application" is titled with the bundle name; an identifier not in the table gets an empty
    // title.
    if (identifier == "application") return m_bundle.name();
    auto it = kKeys.find(identifier);
    return it == kKeys.end() ? std::string() : m_bundle.localized(it->second);
}

std::function<void()> MenuController::containerAction(const std::string& identifier) const {
    const ContainerActions& a = m_actions;
    if (identifier == "application.about") return a.about;
    // Both hide and minimize run the minimize callback.
    if (identifier == "application.hide" || identifier == "window.minimize") return a.minimize;
    if (identifier == "application.quit") return a.quit;
    // The lambdas hold a copy of the actions, not this. An unknown identifier answers an empty
    // function, and addEntry then creates no action for the item.
    if (identifier == "edit.cut") return [a] { a.edit(WEBKIT_EDITING_COMMAND_CUT); };
    if (identifier == "edit.copy") return [a] { a.edit(WEBKIT_EDITING_COMMAND_COPY); };
    if (identifier == "edit.paste") return [a] { a.edit(WEBKIT_EDITING_COMMAND_PASTE); };
    if (identifier == "edit.selectAll") return [a] { a.edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); };
    return {};
}

void MenuController::createMenu() {
    // Guards against a second initialization notification building the bar twice.
    if (m_menuCreated) return;
    m_menuCreated = true;
    size_t topLevel = 0;
    for (const auto& item : m_description) {
        // Top-level separators are dropped; only inside a submenu does a separator start a new
        // section.
        if (isHidden(item, m_hidden) || item.type == MenuItemType::separator) continue;
        // "hide others" and "show all" have no meaning on this desktop.
        if (item.identifier == "application.hideOthers" || item.identifier == "application.showAll") continue;
        // topLevel counts only the items shown, so it stays equal to the index of the button in
        // m_topLevelButtons.
        Entry* entry = addEntry(item, nullptr, topLevel);
        if (entry->submenu) {
            entry->button = gtk_menu_button_new();
            gtk_menu_button_set_label(GTK_MENU_BUTTON(entry->button), entry->title.c_str());
            gtk_menu_button_set_has_frame(GTK_MENU_BUTTON(entry->button), FALSE);
            GtkWidget* popover = gtk_popover_menu_new_from_model(G_MENU_MODEL(entry->submenu.get()));
            gtk_menu_button_set_popover(GTK_MENU_BUTTON(entry->button), popover);
            struct Opening {
                MenuController* self;
                size_t index;
            };
            // Each popover carries a heap Opening that its destroy notify deletes.
            g_signal_connect_data(
                popover, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                    auto* opening = static_cast<Opening*>(data);
                    // Refreshing on "show" makes the core items reflect the page's state at the
                    // moment the menu opens.
                    opening->self->menuNeedsUpdate(opening->index);
                }),
                new Opening{this, topLevel}, +[](gpointer data, GClosure*) { delete static_cast<Opening*>(data); },
                GConnectFlags(0));
        } else {
            entry->button = gtk_button_new_with_label(entry->title.c_str());
            gtk_button_set_has_frame(GTK_BUTTON(entry->button), FALSE);
            // A top-level button without an action still shows but does nothing when clicked.
            if (!entry->actionName.empty()) {
                gtk_actionable_set_action_name(GTK_ACTIONABLE(entry->button), ("app." + entry->actionName).c_str());
            }
        }
        gtk_box_append(m_menuBar, entry->button);
        m_topLevelButtons.push_back(entry->button);
        ++topLevel;
    }
    gtk_widget_set_visible(GTK_WIDGET(m_menuBar), TRUE);
}

MenuController::MenuController::Entry* MenuController::addEntry(const MenuItem& item, GMenu* section, size_t topLevel) {
    auto owned = std::make_unique<Entry>();
    Entry* entry = owned.get();
    entry->descriptor = item;
    entry->section = section;
    entry->topLevel = topLevel;
    const std::string identifier = item.identifier.value_or("");
    std::function<void()> activate;
    if (item.type == MenuItemType::core) {
        entry->title = identifier;
        // The captured entry pointer stays valid because the unique_ptr in m_entries never moves
        // the Entry; the liveness check comes first because the action can outlive the controller.
        activate = [this, alive = m_liveness.watch(), entry] {
            if (!alive.alive() || !entry->enabled) return;
            // Fire and forget: no callback, so the script's answer is not read.
            m_evaluator.evaluateScript(menuActionScript(entry->descriptor.identifier), nullptr);
        };
    } else {
        entry->title = containerTitle(identifier);
        activate = containerAction(identifier);
    }
    if (activate) {
        // The number is the count of entries so far, including entries without actions, so names
        // are unique but may skip numbers. Example: the third entry registered gets "menu-2".
        entry->actionName = "menu-" + std::to_string(m_entries.size());
        entry->action = g_simple_action_new(entry->actionName.c_str(), nullptr);
        auto* callback = new std::function<void()>(std::move(activate));
        g_signal_connect_data(
            entry->action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                (*static_cast<std::function<void()>*>(data))();
            }),
            callback, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
            GConnectFlags(0));
        g_action_map_add_action(G_ACTION_MAP(m_application), G_ACTION(entry->action));
        // Not application accelerators: those would take the key before the page sees it.
        if (auto accelerator = acceleratorFor(item)) m_shortcuts.add(*accelerator, "app." + entry->actionName);
    }
    // Pushed before the submenu is built, so a parent's action number is lower than its
    // children's.
    m_entries.push_back(std::move(owned));
    if (item.submenu) {
        entry->submenu = GObjectPtr<GMenu>::adopt(g_menu_new());
        addItems(*item.submenu, entry->submenu.get(), topLevel);
    }
    // Appended after the submenu is filled, which makeMenuItem links in. A top-level entry has no
    // section; createMenu makes its button instead.
    if (section) g_menu_append_item(section, makeMenuItem(*entry).get());
    // Until the page answers, a core item's title is its identifier.
    if (item.type == MenuItemType::core) update(*entry);
    return entry;
}

void MenuController::addItems(const std::vector<MenuItem>& items, GMenu* menu, size_t topLevel) {
    // Separators become section breaks.
    auto section = GObjectPtr<GMenu>::adopt(g_menu_new());
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section.get()));
    for (const auto& item : items) {
        if (isHidden(item, m_hidden)) continue;
        if (item.identifier == "application.hideOthers" || item.identifier == "application.showAll") continue;
        if (item.type == MenuItemType::separator) {
            section = GObjectPtr<GMenu>::adopt(g_menu_new());
            g_menu_append_section(menu, nullptr, G_MENU_MODEL(section.get()));
            continue;
        }
        addEntry(item, section.get(), topLevel);
    }
}

// The "accel" attribute only displays the shortcut text in the popover; the key itself is handled
// through KeyShortcuts.
GObjectPtr<GMenuItem> MenuController::makeMenuItem(const Entry& entry) {
    auto item = GObjectPtr<GMenuItem>::adopt(g_menu_item_new(entry.title.c_str(), nullptr));
    if (!entry.actionName.empty()) {
        g_menu_item_set_detailed_action(item.get(), ("app." + entry.actionName).c_str());
        if (auto accelerator = acceleratorFor(entry.descriptor)) {
            g_menu_item_set_attribute(item.get(), "accel", "s", accelerator->c_str());
        }
    }
    if (entry.submenu) g_menu_item_set_submenu(item.get(), G_MENU_MODEL(entry.submenu.get()));
    return item;
}

void MenuController::update(Entry& entry) {
    // An entry without an identifier is never refreshed.
    if (!entry.descriptor.identifier) return;
    // A raw pointer into m_entries; it is used only after the alive check, while the controller
    // and its entries exist.
    Entry* target = &entry;
    m_evaluator.evaluateScript(
        menuItemPropertiesScript(*entry.descriptor.identifier),
        [alive = m_liveness.watch(), target](std::optional<nlohmann::json> answer) {
            if (!alive.alive()) return;
            if (!answer || !answer->is_string()) {
                log::debug("Menu item properties of {} are not a string: {}",
                           target->descriptor.identifier.value_or(""), answer ? answer->dump() : "none");
                return;
            }
            auto descriptor = parseUpdateDescriptor(answer->get<std::string>());
            if (!descriptor) {
                log::error("Error updating menu item: {}", descriptor.error());
                return;
            }
            // Enabled changes only when the page reports it and the entry has an action to enable
            // or disable.
            if (descriptor->enabled && target->action && *descriptor->enabled != target->enabled) {
                target->enabled = *descriptor->enabled;
                g_simple_action_set_enabled(target->action, target->enabled);
            }
            if (descriptor->title && *descriptor->title != target->title) {
                const std::string previous = target->title;
                target->title = *descriptor->title;
                if (target->section) {
                    // Searched by the previous title, since the section still holds the old label.
                    // The item at that index is then replaced, because a GMenu item is not edited
                    // in place.
                    const int index = indexInSection(target->section, target->actionName, previous);
                    if (index >= 0) {
                        g_menu_remove(target->section, index);
                        g_menu_insert_item(target->section, index, makeMenuItem(*target).get());
                    }
                }
                if (target->button) {
                    if (GTK_IS_MENU_BUTTON(target->button)) {
                        gtk_menu_button_set_label(GTK_MENU_BUTTON(target->button), target->title.c_str());
                    } else {
                        gtk_button_set_label(GTK_BUTTON(target->button), target->title.c_str());
                    }
                }
            }
        });
}

void MenuController::menuNeedsUpdate(size_t topLevelIndex) {
    for (auto& entry : m_entries) {
        // Only entries inside sections under that top-level item; the top-level entry itself has
        // no section and is not asked.
        if (entry->topLevel == topLevelIndex && entry->descriptor.type == MenuItemType::core && entry->section) {
            update(*entry);
        }
    }
}

std::optional<std::pair<std::string, bool>> MenuController::itemState(const std::string& identifier) const {
    for (const auto& entry : m_entries) {
        // The first entry with that identifier, with its title and enabled flag as last known
        // here.
        if (entry->descriptor.identifier == identifier) return std::make_pair(entry->title, entry->enabled);
    }
    return std::nullopt;
}

bool MenuController::openMenuHolding(const std::string& identifier, std::chrono::milliseconds openFor) {
    for (const auto& entry : m_entries) {
        // An item inside a submenu carries its top-level index, so naming any item opens the menu
        // that holds it.
        if (entry->descriptor.identifier != identifier || entry->topLevel >= m_topLevelButtons.size()) continue;
        GtkWidget* button = m_topLevelButtons[entry->topLevel];
        // A top-level item without a submenu is a plain button and cannot pop up: false.
        if (!GTK_IS_MENU_BUTTON(button)) return false;
        gtk_menu_button_popup(GTK_MENU_BUTTON(button));
        // The button is retained so that it still exists when the delayed popdown runs.
        mainqueue::postAfter(openFor, [button = GObjectPtr<GtkWidget>::retain(button)] {
            gtk_menu_button_popdown(GTK_MENU_BUTTON(button.get()));
        });
        return true;
    }
    return false;
}

bool MenuController::activate(const std::string& identifier) {
    for (const auto& entry : m_entries) {
        if (entry->descriptor.identifier == identifier && entry->action) {
            // A disabled action answers false without being run.
            if (!g_action_get_enabled(G_ACTION(entry->action))) return false;
            g_action_activate(G_ACTION(entry->action), nullptr);
            return true;
        }
    }
    return false;
}

}  // namespace pp::app
