/*
 * Checks the menu description helpers on literal input: JSON menus decoded into nested items,
 * accelerator strings built from key equivalents and modifiers, the hidden table, page update
 * descriptors, and the script text that calls the page's menu functions with quoted identifiers.
 */
#include "core/menu/MenuDescription.h"

#include <gtest/gtest.h>

namespace pp {
namespace {

TEST(MenuDescription, DecodesNestedItemsAndRefusesUnknownTypesAndModifiers) {
    auto menu = parseMenuDescription(R"([
        {"type":"container","identifier":"application","submenu":[
            {"type":"container","identifier":"application.about"},
            {"type":"separator"},
            {"type":"container","identifier":"application.quit","keyEquivalent":"q","keyModifier":["VEQCommandKeyMask"]}]},
        {"type":"core","identifier":"file.save","keyEquivalent":"s","keyModifier":["VEQCommandKeyMask","VEQShiftKeyMask"]}
    ])");
    ASSERT_TRUE(menu.ok()) << menu.error();
    ASSERT_EQ(menu->size(), 2u);
    // The first item's submenu keeps its three entries in order, with the separator second.
    EXPECT_EQ(menu->at(0).submenu->size(), 3u);
    EXPECT_EQ(menu->at(0).submenu->at(1).type, MenuItemType::separator);
    EXPECT_EQ(menu->at(1).type, MenuItemType::core);

    // Each is refused: an unknown type, an unknown modifier, a missing type, an object instead of
    // an array, text that is not JSON, and an identifier that is not a string.
    for (const char* bad :
         {R"([{"type":"button"}])", R"([{"type":"core","keyModifier":["VEQHyperKeyMask"]}])", R"([{"identifier":"x"}])",
          R"({"type":"core"})", "not json", R"([{"type":"core","identifier":5}])"}) {
        EXPECT_FALSE(parseMenuDescription(bad).ok()) << bad;
    }
}

TEST(MenuDescription, Accelerators) {
    struct Case {
        const char* key;
        std::vector<ModifierKey> modifiers;
        std::optional<std::string> expected;
    };
    // An upper-case key adds Shift and is lowered, a comma gets its key name, control maps to
    // Super and alternate to Alt; an empty key and a key of more than one byte get no accelerator.
    const std::vector<Case> cases = {
        {"q", {ModifierKey::command, ModifierKey::shift}, "<Primary><Shift>q"},
        {"q", {}, "q"},
        {"Q", {ModifierKey::command}, "<Primary><Shift>q"},
        {",", {ModifierKey::command}, "<Primary>comma"},
        {"m", {ModifierKey::control, ModifierKey::alternate}, "<Super><Alt>m"},
        {"", {ModifierKey::command}, std::nullopt},
        {"\xc3\xa9", {ModifierKey::command}, std::nullopt},
    };
    for (const auto& c : cases) {
        MenuItem item;
        item.keyEquivalent = c.key;
        item.keyModifier = c.modifiers;
        EXPECT_EQ(acceleratorFor(item), c.expected) << c.key;
    }
    // An item with no key equivalent has no accelerator.
    EXPECT_EQ(acceleratorFor(MenuItem{}), std::nullopt);
}

TEST(MenuDescription, HiddenTableAndPageAnswers) {
    auto hidden = parseHiddenTable(R"({"edit.copy":true,"edit.paste":false})");
    ASSERT_TRUE(hidden.ok());
    MenuItem copy{MenuItemType::container, "edit.copy", {}, {}, {}};
    MenuItem paste{MenuItemType::container, "edit.paste", {}, {}, {}};
    EXPECT_TRUE(isHidden(copy, *hidden));
    // Only an entry set to true hides its item; false is the same as not listed.
    EXPECT_FALSE(isHidden(paste, *hidden));
    EXPECT_FALSE(parseHiddenTable("[1]").ok());

    auto both = parseUpdateDescriptor(R"({"title":"Save As…","enabled":false})");
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(both->title, "Save As…");
    EXPECT_EQ(both->enabled, false);
    auto titleOnly = parseUpdateDescriptor(R"({"title":"T"})");
    // A missing enabled stays unset rather than becoming false.
    EXPECT_FALSE(titleOnly->enabled.has_value());
    EXPECT_FALSE(parseUpdateDescriptor(R"({"enabled":"yes"})").ok());
    EXPECT_FALSE(parseUpdateDescriptor("nope").ok());
}

TEST(MenuDescription, ScriptsQuoteIdentifiers) {
    EXPECT_EQ(menuActionScript(std::string("file.save")), "ovk.osx.menu.action(\"file.save\")");
    EXPECT_EQ(menuActionScript(std::nullopt), "ovk.osx.menu.action(\"\")");
    // Quotes and backslashes in the identifier are escaped, so the whole text stays inside one
    // string argument.
    EXPECT_EQ(menuItemPropertiesScript("a\");alert(1);(\""), "ovk.osx.menu.itemProperties(\"a\\\");alert(1);(\\\"\")");
}

}  // namespace
}  // namespace pp
