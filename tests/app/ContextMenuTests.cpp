/*
 * Checks filterContextMenu, which edits a WebKit context menu in place and returns the names of
 * the entries it kept. Each test builds a menu from stock actions with menuOf, filters it, and
 * compares both the returned names and the menu left behind, read back by shape. The cases cover
 * the page background with and without the inspector, links, images, text fields and submenus.
 * Each test unrefs the top-level menu it built once it is done.
 */
#include "app/ContextMenu.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace pp::app {
namespace {

// WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION is reused as a marker, so menuOf cannot build a real entry
// with that action; every marker becomes a separator item instead.
constexpr auto kSeparator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

// A menu of stock entries; kSeparator stands for a separator.
WebKitContextMenu* menuOf(std::initializer_list<WebKitContextMenuAction> actions) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (auto action : actions) {
        webkit_context_menu_append(menu, action == kSeparator ? webkit_context_menu_item_new_separator()
                                                              : webkit_context_menu_item_new_from_stock_action(action));
    }
    return menu;
}

// The menu as it stands: stock entries by number, separators as "-".
std::vector<std::string> shape(WebKitContextMenu* menu) {
    std::vector<std::string> entries;
    // Walks the menu's top-level items only; a submenu's items are not listed here and must be
    // read through the submenu itself.
    for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(node->data);
        // Stock actions are written as their enum numbers, so expected shapes are built with
        // number() to match.
        entries.push_back(webkit_context_menu_item_is_separator(item)
                              ? "-"
                              : std::to_string(webkit_context_menu_item_get_stock_action(item)));
    }
    return entries;
}

std::string number(WebKitContextMenuAction action) {
    return std::to_string(action);
}

// One table row: the actions offered, the inspector setting, the names filterContextMenu must
// answer (kept) and the menu it must leave (shape).
struct MenuCase {
    const char* name;
    std::initializer_list<WebKitContextMenuAction> offered;
    InspectorEntry inspector;
    std::vector<std::string> kept;
    std::vector<std::string> shape;
};

TEST(ContextMenu, KeepsEditingAndCopyingAndDropsNavigationNewWindowsAndTheInspector) {
    // In the text-field row, the filter drops the trailing reload, the two adjacent separators
    // become one, and the separator before reload goes with it. That leaves seven items with
    // separators only between groups.
    const MenuCase cases[] = {
        {"page background: only navigation and the inspector",
         {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
          WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         InspectorEntry::hidden,
         {},
         {}},
        {"page background while debugging",
         {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSeparator,
          WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         InspectorEntry::shown,
         {"inspect-element"},
         {number(WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)}},
        {"link: opening it elsewhere goes, copying and saving stay",
         {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, kSeparator,
          WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD},
         InspectorEntry::hidden,
         {"save-link", "copy-link"},
         {number(WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK),
          number(WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD)}},
        {"image: no new window",
         {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
          WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD},
         InspectorEntry::hidden,
         {"save-image", "copy-image", "copy-image-address"},
         {number(WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK),
          number(WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD),
          number(WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD)}},
        {"text field: editing stays, separators only between groups",
         {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_CUT,
          WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, kSeparator, kSeparator,
          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
         InspectorEntry::hidden,
         {"spelling-guess", "cut", "copy", "paste", "select-all"},
         {number(WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS), "-", number(WEBKIT_CONTEXT_MENU_ACTION_CUT),
          number(WEBKIT_CONTEXT_MENU_ACTION_COPY), number(WEBKIT_CONTEXT_MENU_ACTION_PASTE), "-",
          number(WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL)}},
    };
    for (const auto& menuCase : cases) {
        SCOPED_TRACE(menuCase.name);
        WebKitContextMenu* menu = menuOf(menuCase.offered);
        // The returned names come from the filter, while shape reads the edited menu, so both the
        // report and the mutation are checked.
        EXPECT_EQ(filterContextMenu(menu, menuCase.inspector), menuCase.kept);
        EXPECT_EQ(shape(menu), menuCase.shape);
        g_object_unref(menu);
    }
}

TEST(ContextMenu, EmptiedSubmenusGoWithTheirEntry) {
    WebKitContextMenu* menu = menuOf({WEBKIT_CONTEXT_MENU_ACTION_COPY});
    webkit_context_menu_append(
        menu, webkit_context_menu_item_new_with_submenu(
                  "Navigation", menuOf({WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD})));
    webkit_context_menu_append(
        menu, webkit_context_menu_item_new_with_submenu("Spelling", menuOf({WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
                                                                            WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK})));
    // Navigation loses both of its entries, so its submenu entry is removed. Spelling keeps
    // ignore-spelling and loses open-link, so it stays. The returned names include entries kept
    // inside submenus but not the submenu titles.
    EXPECT_EQ(filterContextMenu(menu, InspectorEntry::hidden), (std::vector<std::string>{"copy", "ignore-spelling"}));
    // Two items remain, copy and the Spelling entry, so the last item must be the Spelling
    // submenu.
    ASSERT_EQ(webkit_context_menu_get_n_items(menu), 2u);
    WebKitContextMenu* spelling = webkit_context_menu_item_get_submenu(webkit_context_menu_last(menu));
    ASSERT_NE(spelling, nullptr);
    // The surviving submenu is filtered too: only ignore-spelling is left in it.
    EXPECT_EQ(shape(spelling), (std::vector<std::string>{number(WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING)}));
    g_object_unref(menu);
}

}  // namespace
}  // namespace pp::app
