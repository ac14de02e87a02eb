/*
 * Decodes the web app's menu description, hidden-items table and item-property answers from JSON
 * into the header's structures, and turns an item's key equivalent and modifiers into GTK
 * accelerator text. Decoding goes through nlohmann::json's from_json hook, so parseMenuDescription
 * reaches nested submenus by recursion into from_json. Every decoding failure, including the
 * other_error thrown for an unknown type or modifier name, is caught and returned as its printed
 * text. The two script builders pass identifiers through jsonQuoted before splicing them into the
 * page call.
 */
#include "core/menu/MenuDescription.h"

#include "base/Text.h"

#include <glib.h>

namespace pp {
namespace {

// Any type string other than the three known ones throws other_error 501 carrying the whole item
// JSON; parseMenuDescription catches it and returns its text as the error.
MenuItemType typeFrom(const std::string& text, const nlohmann::json& json) {
    if (text == "container") return MenuItemType::container;
    if (text == "core") return MenuItemType::core;
    if (text == "separator") return MenuItemType::separator;
    throw nlohmann::json::other_error::create(501, "unknown menu item type \"" + text + "\"", &json);
}

// Same scheme for the four modifier names: one unknown name aborts the decoding of the whole
// description, not just of this item.
ModifierKey modifierFrom(const std::string& text, const nlohmann::json& json) {
    if (text == "VEQShiftKeyMask") return ModifierKey::shift;
    if (text == "VEQAlternateKeyMask") return ModifierKey::alternate;
    if (text == "VEQCommandKeyMask") return ModifierKey::command;
    if (text == "VEQControlKeyMask") return ModifierKey::control;
    throw nlohmann::json::other_error::create(501, "unknown key modifier \"" + text + "\"", &json);
}

// A missing key and an explicit JSON null both give none, while a present value that is not a
// string throws a type error from get.
std::optional<std::string> optionalString(const nlohmann::json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// The type is required, since json.at throws when it is absent; the optional fields are cleared
// first so a reused item keeps nothing from before, and a missing or null "keyModifier" leaves an
// empty list.
void from_json(const nlohmann::json& json, MenuItem& item) {
    item.type = typeFrom(json.at("type").get<std::string>(), json);
    item.identifier = optionalString(json, "identifier");
    item.keyEquivalent = optionalString(json, "keyEquivalent");
    item.keyModifier.clear();
    if (auto it = json.find("keyModifier"); it != json.end() && !it->is_null()) {
        for (const auto& modifier : it->get<std::vector<std::string>>()) {
            item.keyModifier.push_back(modifierFrom(modifier, json));
        }
    }
    item.submenu.reset();
    if (auto it = json.find("submenu"); it != json.end() && !it->is_null()) {
        // Recursive: each element of the submenu array is decoded by this same from_json.
        item.submenu = it->get<std::vector<MenuItem>>();
    }
}

Result<std::vector<MenuItem>, std::string> parseMenuDescription(const std::string& text) {
    try {
        // A top-level JSON object instead of an array ends as the caught type error's text, not as
        // an empty menu.
        return nlohmann::json::parse(text).get<std::vector<MenuItem>>();
    } catch (const std::exception& error) {
        return fail(std::string(error.what()));
    }
}

Result<std::map<std::string, bool>, std::string> parseHiddenTable(const std::string& text) {
    try {
        return nlohmann::json::parse(text).get<std::map<std::string, bool>>();
    } catch (const std::exception& error) {
        return fail(std::string(error.what()));
    }
}

Result<MenuUpdateDescriptor, std::string> parseUpdateDescriptor(const std::string& text) {
    try {
        const auto json = nlohmann::json::parse(text);
        if (!json.is_object()) return fail(std::string("the item properties are not a JSON object"));
        MenuUpdateDescriptor descriptor;
        descriptor.title = optionalString(json, "title");
        // A null "enabled" counts as absent; a present value that is not a boolean throws and
        // becomes the error text.
        if (auto it = json.find("enabled"); it != json.end() && !it->is_null()) descriptor.enabled = it->get<bool>();
        return descriptor;
    } catch (const std::exception& error) {
        return fail(std::string(error.what()));
    }
}

// An item without an identifier is never hidden, and a table entry set to false keeps its item
// shown.
bool isHidden(const MenuItem& item, const std::map<std::string, bool>& hidden) {
    if (!item.identifier) return false;
    auto it = hidden.find(*item.identifier);
    return it != hidden.end() && it->second;
}

std::optional<std::string> acceleratorFor(const MenuItem& item) {
    if (!item.keyEquivalent || item.keyEquivalent->empty()) return std::nullopt;
    std::string accelerator;
    for (ModifierKey modifier : item.keyModifier) {
        switch (modifier) {
            case ModifierKey::shift: accelerator += "<Shift>"; break;
            case ModifierKey::alternate: accelerator += "<Alt>"; break;
            case ModifierKey::command: accelerator += "<Primary>"; break;
            case ModifierKey::control: accelerator += "<Super>"; break;
        }
    }
    // Only the first character of the key equivalent is used, so "ab" gives the same accelerator
    // as "a"; GLib returns (gunichar)-1 for invalid UTF-8 and -2 for an incomplete sequence, and
    // both give none.
    const gunichar character = g_utf8_get_char_validated(item.keyEquivalent->c_str(), -1);
    if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2)) return std::nullopt;
    // Key names: letters and digits stand for themselves; a few punctuation keys have names.
    static const std::map<gunichar, const char*> kNames = {
        {',', "comma"},       {'.', "period"},       {'/', "slash"}, {';', "semicolon"}, {'\'', "apostrophe"},
        {'[', "bracketleft"}, {']', "bracketright"}, {'-', "minus"}, {'=', "equal"},     {'+', "plus"},
        {'\\', "backslash"},  {'`', "grave"},        {' ', "space"}, {'\r', "Return"},   {'\b', "BackSpace"},
        {0x7f, "Delete"},     {0x1b, "Escape"},      {'\t', "Tab"},
    };
    // Trace: modifiers [command, shift] and key "S" give "<Primary><Shift>", the upper-case check
    // finds <Shift> already there and appends "s", giving "<Primary><Shift>s"; with no modifiers
    // "S" gives "<Shift>s".
    if (auto it = kNames.find(character); it != kNames.end()) {
        accelerator += it->second;
    } else if (g_unichar_isalnum(character) && character < 0x80) {
        // An upper-case key equivalent means the shifted key, as on the platform the menu
        // description comes from.
        if (g_unichar_isupper(character) && accelerator.find("<Shift>") == std::string::npos) accelerator += "<Shift>";
        accelerator += static_cast<char>(g_unichar_tolower(character));
    } else {
        // Letters outside ASCII and punctuation without a name in the table give no accelerator at
        // all.
        return std::nullopt;
    }
    return accelerator;
}

std::string menuActionScript(const std::optional<std::string>& identifier) {
    // A missing identifier becomes the empty string literal rather than null.
    return "ovk.osx.menu.action(" + jsonQuoted(identifier.value_or("")) + ")";
}

std::string menuItemPropertiesScript(const std::string& identifier) {
    return "ovk.osx.menu.itemProperties(" + jsonQuoted(identifier) + ")";
}

}  // namespace pp
