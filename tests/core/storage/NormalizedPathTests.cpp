#include "core/storage/DatabaseStorage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pp {
namespace {

struct PathCase {
    std::string path;
    std::optional<std::string> key;
    std::string parent;
};

TEST(NormalizedPath, KeysAndParentsOfPaths) {
    const PathCase cases[] = {
        {"/index.html", "index.html", "."},
        {"index.html", "index.html", "."},
        {"/data/list.json", "data/list.json", "data"},
        {"a/b/", "a/b", "a"},
        {"/a/b", "a/b", "a"},
        {"/a/b/c.js", "a/b/c.js", "a/b"},
        {"", std::nullopt, ""},
        {"/", std::nullopt, ""},
        // Percent-escapes are decoded into the key.
        {"css/a%20b.css", "css/a b.css", "css"},
        {"/img/%E2%82%AC.png", "img/\xE2\x82\xAC.png", "img"},
        // Query and fragment are not part of a valid reference's path.
        {"js/app.js?v=3", "js/app.js", "js"},
        {"page.html#top", "page.html", "."},
        // Not relative references: taken literally, valid escapes decoded.
        {"css/a b.css", "css/a b.css", "css"},
        {"css/a b%20c.css", "css/a b c.css", "css"},
        {"100%.txt", "100%.txt", "."},
        {"c:d.js", "c:d.js", "."},
        {"sp ace?x y", "sp ace?x y", "."},
        // A ":" after the first segment is a valid path character.
        {"a/c:d.js", "a/c:d.js", "a"},
        // Only one slash is removed at either end.
        {"//x/y.js", "/x/y.js", "/x"},
        {"///x/y.js", "/y.js", "/"},
        {"a//", "a/", "."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE("path \"" + testCase.path + "\"");
        const auto key = DatabaseStorage::normalizedURL(testCase.path);
        EXPECT_EQ(key, testCase.key);
        EXPECT_EQ(DatabaseStorage::parentKey(key), testCase.parent);
    }
}

TEST(NormalizedPath, OnlyLowerCaseJsonIsCompressed) {
    const std::string bytes(200, 'x');
    EXPECT_TRUE(DatabaseStorage::storedFile("data/list.json", bytes).compressed);
    EXPECT_FALSE(DatabaseStorage::storedFile("data/list.JSON", bytes).compressed);
    EXPECT_FALSE(DatabaseStorage::storedFile("data/.json", bytes).compressed);
    EXPECT_FALSE(DatabaseStorage::storedFile("data/list.jsonp", bytes).compressed);
    EXPECT_FALSE(DatabaseStorage::storedFile("index.html", bytes).compressed);
}

}  // namespace
}  // namespace pp
