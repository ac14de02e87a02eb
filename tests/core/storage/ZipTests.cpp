#include "core/zip/Zip.h"

#include "StorageTestSupport.h"
#include "base/Bundle.h"

#include <gtest/gtest.h>

namespace pp {
namespace {

using test::TemporaryDirectory;

TEST(Zip, SafeEntryNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"a/b.txt", "a/b.txt"},
        {"./a.txt", "a.txt"},
        {"dir/", "dir/"},
        {"a\\b.txt", "a/b.txt"},
        {"a..b.txt", "a..b.txt"},
        {"../a", ""},
        {"a/../../b", ""},
        {"a/..", ""},
        {"/etc/passwd", ""},
        {"\\abs", ""},
        {"C:/x", ""},
        {"", ""},
        {"..", ""},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(zip::safeEntryName(name), expected);
    }
}

TEST(Zip, ExtractsOnlyInsideTheTarget) {
    TemporaryDirectory directory;
    const auto archive = directory.path() / "a.zip";
    ASSERT_TRUE(zip::create(archive,
                            std::vector<zip::NewEntry>{
                                {"folder/", "", zip::NewEntry::Kind::directory},
                                {"folder/file.txt", "content"},
                                {"../outside.txt", "escape"},
                                {"/tmp/absolute-pp-test.txt", "absolute"},
                                {"sub/../../outside2.txt", "escape"},
                                {"link", "/etc/passwd", zip::NewEntry::Kind::symbolicLink},
                            })
                    .ok());
    const auto target = directory.path() / "target";
    size_t lastDone = 0;
    size_t lastTotal = 0;
    auto extracted = zip::extractAll(archive, target, [&](size_t done, size_t total) {
        lastDone = done;
        lastTotal = total;
    });
    ASSERT_TRUE(extracted.ok()) << extracted.error();
    ASSERT_EQ(extracted.value().size(), 1u);
    EXPECT_EQ(extracted.value()[0], target / "folder/file.txt");
    EXPECT_EQ(readFile(target / "folder/file.txt"), "content");
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "outside.txt"));
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "outside2.txt"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/absolute-pp-test.txt"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target / "link")));
    EXPECT_EQ(lastDone, 6u);
    EXPECT_EQ(lastTotal, 6u);
}

TEST(Zip, DamagedArchivesFail) {
    TemporaryDirectory directory;
    const auto archive = directory.path() / "a.zip";
    ASSERT_TRUE(
        zip::create(archive, std::vector<std::pair<std::string, std::string>>{{"a.txt", std::string(5000, 'a')}}).ok());
    const auto bytes = readFile(archive).value();
    test::writeTextFile(directory.path() / "truncated.zip", bytes.substr(0, bytes.size() - 10));
    test::writeTextFile(directory.path() / "empty.zip", "");
    for (const char* name : {"truncated.zip", "empty.zip", "missing.zip"}) {
        SCOPED_TRACE(name);
        auto extracted = zip::extractAll(directory.path() / name, directory.path() / "out");
        EXPECT_FALSE(extracted.ok());
    }
}

}  // namespace
}  // namespace pp
