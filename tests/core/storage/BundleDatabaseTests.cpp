/*
 * Runs the bundle-building command-line tool, whose path comes from the PP_MAKE_BUNDLE_DB
 * definition, on a small source tree and opens the result with ApplicationBundleStorage. One run
 * covers nested directories, a JSON file, hidden entries, the generated file map and the tool's
 * failure exits.
 */
#include "core/storage/BundleDatabaseBuilder.h"

#include "StorageTestSupport.h"
#include "base/FileRead.h"
#include "base/Text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pp {
namespace {

using test::TemporaryDirectory;
using ::testing::UnorderedElementsAre;

TEST(BundleDatabase, ToolBuildsTheShippedFormat) {
    TemporaryDirectory directory;
    const auto source = directory.path() / "webapp";
    test::writeTree(source, {{"index.html", "<html>"},
                             {"js/app.js", "app"},
                             {"js/lib/util.js", "util"},
                             {"data/config.json", "{\"a\":1}"},
                             {".git/config", "hidden"},
                             {"js/.DS_Store", "hidden"}});
    const auto output = directory.path() / "out/bundle.db";
    // Paths are single-quoted for the shell, and the fixed --timestamp makes the file map's
    // top-level ts known in advance.
    const std::string command = std::string(PP_MAKE_BUNDLE_DB) + " '" + source.string() + "' '" + output.string() +
                                "' --schema '" + test::schemaScript().string() + "' --timestamp 1234 >/dev/null";
    ASSERT_EQ(test::runCommand(command), 0);

    auto bundle = ApplicationBundleStorage::open(output);
    ASSERT_TRUE(bundle.ok()) << bundle.error();
    EXPECT_EQ(bundle.value()->contents(StorageURL::forKey("js/lib/util.js")).value(), "util");
    EXPECT_EQ(bundle.value()->contents(StorageURL::forKey("data/config.json")).value(), "{\"a\":1}");
    // The JSON file is flagged as compressed in its file result, yet contents above still returns
    // the original bytes.
    EXPECT_TRUE(bundle.value()->fileResult(std::string("data/config.json"))->compressed);
    EXPECT_FALSE(bundle.value()->fileExists(".git/config"));
    EXPECT_FALSE(bundle.value()->fileExists("js/.DS_Store"));
    EXPECT_TRUE(bundle.value()->directoryExists("js/lib"));
    // fileNames lists only direct children, so util.js under js/lib is not among the names for js.
    EXPECT_THAT(bundle.value()->fileNames("js"), UnorderedElementsAre("app.js"));

    // The file map is stored in the bundle under kFileMapName; it lists just the four visible
    // files, each with the hashedKey of its source bytes, its byte size and a positive integer
    // time.
    auto fileMap = nlohmann::json::parse(bundle.value()->contents(StorageURL::forKey(kFileMapName)).value());
    EXPECT_EQ(fileMap["ts"], 1234);
    ASSERT_EQ(fileMap["files"].size(), 4u);
    for (const auto& entry : fileMap["files"]) {
        const std::string path = entry["path"];
        const std::string bytes = readFile(source / path).value();
        SCOPED_TRACE(path);
        EXPECT_EQ(entry["md5"], hashedKey(bytes));
        EXPECT_EQ(entry["size"], bytes.size());
        EXPECT_TRUE(entry["ts"].is_number_integer());
        EXPECT_GT(entry["ts"].get<int64_t>(), 0);
    }
    // data/config.json is expected first, which is also first in byte order among the four paths.
    EXPECT_EQ(fileMap["files"][0]["path"], "data/config.json");

    // Bad arguments and a missing source fail without leaving a database behind.
    EXPECT_NE(test::runCommand(std::string(PP_MAKE_BUNDLE_DB) + " 2>/dev/null"), 0);
    EXPECT_NE(test::runCommand(std::string(PP_MAKE_BUNDLE_DB) + " '" + (directory.path() / "nothing").string() + "' '" +
                               (directory.path() / "x.db").string() + "' 2>/dev/null"),
              0);
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "x.db"));
}

}  // namespace
}  // namespace pp
