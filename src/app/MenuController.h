#pragma once

// The application menu, built from the web app's description once the page has started. One
// menu button per top-level menu; core items ask the page for their title and state every time
// their menu opens or their shortcut is pressed, and their actions call the page. Container items do what a GNOME
// application does (about, minimise, quit through the close manager, the web view's editing
// commands). Main thread only.

#include "app/KeyShortcuts.h"
#include "base/Bundle.h"
#include "base/GObjectPtr.h"
#include "base/Liveness.h"
#include "base/NotificationCenter.h"
#include "base/Result.h"
#include "core/bridge/ScriptHandler.h"
#include "core/container/Container.h"
#include "core/menu/MenuDescription.h"

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pp::app {

struct ContainerActions {
    std::function<void()> about;
    std::function<void()> minimize;
    std::function<void()> quit;
    std::function<void(const char* editingCommand)> edit;
    // The item "application.photoLibrary", where the user changes their answer about the photo
    // catalogue; only when there is a catalogue. The application menu gets it after the about
    // item when the description does not place it.
    std::function<void()> photoLibrary;
    std::string photoLibraryTitle;
};

class MenuController {
public:
    // Reads the bundle's menu description; a missing or invalid one is a failure that ends the
    // launch. Shortcuts of the items go to `shortcuts`, which takes keys only after the page let
    // them go.
    static Result<std::unique_ptr<MenuController>, LaunchFailure> create(const Bundle& bundle,
                                                                         JSScriptHandler& evaluator,
                                                                         GtkApplication* application, GtkBox* menuBar,
                                                                         KeyShortcuts& shortcuts,
                                                                         ContainerActions actions);
    ~MenuController();
    MenuController(const MenuController&) = delete;
    MenuController& operator=(const MenuController&) = delete;

    void createMenu();
    bool menuCreated() const { return m_menuCreated; }

    // For tests: the current title and enabled state of the item with this identifier.
    std::optional<std::pair<std::string, bool>> itemState(const std::string& identifier) const;
    // Refreshes every core item of the top-level menu at this index, as opening it does.
    void menuNeedsUpdate(size_t topLevelIndex);
    // Activates the item with this identifier, as a click does.
    bool activate(const std::string& identifier);
    // Opens the top-level menu that holds the item (its popover, as a click on the menu button
    // does) and closes it again after `openFor`. For the end-to-end tests.
    bool openMenuHolding(const std::string& identifier, std::chrono::milliseconds openFor);

private:
    MenuController(const Bundle& bundle, JSScriptHandler& evaluator, GtkApplication* application, GtkBox* menuBar,
                   KeyShortcuts& shortcuts, ContainerActions actions, std::map<std::string, bool> hidden,
                   std::vector<MenuItem> description);
    struct Entry;
    void addItems(const std::vector<MenuItem>& items, GMenu* menu, size_t topLevel);
    Entry* addEntry(const MenuItem& item, GMenu* section, size_t topLevel);
    static GObjectPtr<GMenuItem> makeMenuItem(const Entry& entry);
    void addCoreShortcut(Entry& entry, const std::string& accelerator);
    // Asks the page for the item's title and state; `updated`, when given, runs once the answer
    // was taken (whatever it was).
    void update(Entry& entry, std::function<void()> updated = nullptr);
    std::string containerTitle(const std::string& identifier) const;
    std::function<void()> containerAction(const std::string& identifier) const;

    const Bundle& m_bundle;
    JSScriptHandler& m_evaluator;
    GtkApplication* m_application;
    GtkBox* m_menuBar;
    KeyShortcuts& m_shortcuts;
    ContainerActions m_actions;
    std::map<std::string, bool> m_hidden;
    std::vector<MenuItem> m_description;
    std::vector<std::unique_ptr<Entry>> m_entries;
    std::vector<GtkWidget*> m_topLevelButtons;
    NotificationCenter::Token m_observer;
    bool m_menuCreated = false;
    Liveness m_liveness;
};

}  // namespace pp::app
