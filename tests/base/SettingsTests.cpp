/*
 * Tests DeviceStorageManager, a key-value store kept in one JSON file, and Bundle, which reads a
 * bundle's Info.json, its branding file and its string tables. The settings tests cover absent
 * keys, values written by one instance and read by a later one on the same path, and a file that
 * does not parse. The bundle test covers typed lookups and localization.
 */
#include "base/Bundle.h"
#include "base/Settings.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace pp {
namespace {

TEST(Settings, AbsentKeysReadAsFalseZeroNone) {
    test::TemporaryDirectory dir;
    // Opening a store on a path with no file does not create that file.
    DeviceStorageManager settings(dir.path() / "settings.json");
    EXPECT_FALSE(settings.fileExists());
    EXPECT_FALSE(settings.boolValue(settings::kEnableDebugging));
    EXPECT_EQ(settings.integerValue(settings::kProxyPort), 0);
    EXPECT_FALSE(settings.stringValue(settings::kVersionNumber).has_value());
}

TEST(Settings, ValuesSurviveReopening) {
    test::TemporaryDirectory dir;
    {
        // The cfg folder does not exist yet; setting values creates it along with the file.
        DeviceStorageManager settings(dir.path() / "cfg" / "settings.json");
        settings.setInteger(settings::kProxyPort, 51234);
        settings.setBool(settings::kEnableDebugging, true);
        settings.setString(settings::kVersionNumber, "2.1");
    }
    // The first instance is destroyed before this one opens, so these values can only come from
    // the file.
    DeviceStorageManager settings(dir.path() / "cfg" / "settings.json");
    EXPECT_TRUE(settings.fileExists());
    EXPECT_EQ(settings.integerValue(settings::kProxyPort), 51234);
    EXPECT_TRUE(settings.boolValue(settings::kEnableDebugging));
    EXPECT_EQ(settings.stringValue(settings::kVersionNumber), "2.1");
}

TEST(Settings, CorruptFileIsKeptAsideAndStoreStartsEmpty) {
    test::TemporaryDirectory dir;
    const auto file = dir.path() / "settings.json";
    std::ofstream(file) << "{not json";
    test::LogCapture capture;
    // The unparsable file is renamed aside with a settings.json.corrupt- prefix, exactly once, and
    // the store then behaves as if no file existed.
    DeviceStorageManager settings(file);
    EXPECT_EQ(settings.integerValue(settings::kProxyPort), 0);
    EXPECT_FALSE(settings.fileExists());
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("settings.json.corrupt-", 0) == 0) ++aside;
    }
    EXPECT_EQ(aside, 1);
    EXPECT_TRUE(capture.contains("is not a JSON object"));
}

TEST(BundleTest, BrandingKeyPathAndLocalizedTexts) {
    test::TemporaryDirectory dir;
    std::filesystem::create_directories(dir.path() / "sync");
    std::filesystem::create_directories(dir.path() / "strings");
    std::ofstream(dir.path() / "Info.json") << R"({"CFBundleName":"Demo","CFBundleVersion":57})";
    std::ofstream(dir.path() / "sync" / "branding.json") << R"({"meta":{"osx-title-bar-color":"#fff","n":3}})";
    std::ofstream(dir.path() / "strings" / "en.json") << R"({"a.b":"Quit %@?"})";
    // Bundle is asked for de, but only en.json exists, and the en table still answers.
    Bundle bundle(dir.path(), "de");
    EXPECT_EQ(bundle.name(), "Demo");
    // CFBundleVersion holds a number, and buildNumber gives an empty string instead of converting
    // it.
    EXPECT_EQ(bundle.buildNumber(), "");  // not a string
    EXPECT_EQ(bundle.brandingValue("meta.osx-title-bar-color"), "#fff");
    // brandingValue follows dots into nested objects and answers only for strings, so meta.n,
    // holding 3, reads as none.
    EXPECT_FALSE(bundle.brandingValue("meta.n").has_value());
    EXPECT_FALSE(bundle.brandingValue("meta.missing").has_value());
    // %@ is replaced by the bundle name, Demo, and an unknown key comes back as the key itself.
    EXPECT_EQ(bundle.localized("a.b"), "Quit Demo?");
    EXPECT_EQ(bundle.localized("unknown.key"), "unknown.key");
}

}  // namespace
}  // namespace pp
