#pragma once

// The application menu as the web app describes it ("menu.json"), the hidden-items table
// ("sync/hiddenMenu.json") and the page's answers about core items. Platform-neutral; the app
// turns it into GTK menus.

#include "base/Result.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pp {

enum class MenuItemType { container, core, separator };
enum class ModifierKey { shift, alternate, command, control };

struct MenuItem {
    MenuItemType type = MenuItemType::separator;
    std::optional<std::string> identifier;
    std::optional<std::string> keyEquivalent;
    std::vector<ModifierKey> keyModifier;
    std::optional<std::vector<MenuItem>> submenu;
};

struct MenuUpdateDescriptor {
    std::optional<std::string> title;
    std::optional<bool> enabled;
};

void from_json(const nlohmann::json& json, MenuItem& item);

// The description, or the printed decoding error.
Result<std::vector<MenuItem>, std::string> parseMenuDescription(const std::string& text);
// The hidden-items table, or the printed decoding error.
Result<std::map<std::string, bool>, std::string> parseHiddenTable(const std::string& text);
Result<MenuUpdateDescriptor, std::string> parseUpdateDescriptor(const std::string& text);

bool isHidden(const MenuItem& item, const std::map<std::string, bool>& hidden);

// GTK accelerator text for the item's shortcut, or none. Command is <Primary> (Ctrl), option is
// <Alt>, shift is <Shift>, control is <Super>.
std::optional<std::string> acceleratorFor(const MenuItem& item);

// Page scripts; the identifier is inserted as a JavaScript string literal, so no identifier can
// break out of it.
std::string menuActionScript(const std::optional<std::string>& identifier);
std::string menuItemPropertiesScript(const std::string& identifier);

}  // namespace pp
