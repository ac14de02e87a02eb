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

// Entries are read into memory straight from the archive, sized by the central directory. A
// recorded size that is wrong must not change what is read; a wrong CRC must fail.
TEST(Zip, ReadsEntriesWhateverTheirRecordedSizeAndChecksTheirCRC) {
    TemporaryDirectory directory;
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
    const auto archive = directory.path() / "a.zip";
    ASSERT_TRUE(zip::create(archive,
                            std::vector<std::pair<std::string, std::string>>{
                                {"first.txt", "one"}, {"data/text.txt", text}, {"empty.txt", ""}})
                    .ok());
    const auto original = readFile(archive).value();

    auto put32 = [](std::string& bytes, size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    };
    // Changes one field of "data/text.txt" in its local header and in the central directory, so
    // that the two still agree (local offset, central offset).
    auto patched = [&](size_t localField, size_t centralField, uint32_t value) {
        std::string bytes = original;
        size_t at = 0;
        while ((at = bytes.find("data/text.txt", at + 1)) != std::string::npos) {
            if (bytes.compare(at - 30, 4, "PK\3\4") == 0) put32(bytes, at - 30 + localField, value);
            if (at >= 46 && bytes.compare(at - 46, 4, "PK\1\2") == 0) put32(bytes, at - 46 + centralField, value);
        }
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool readable;
    };
    const uint32_t size = static_cast<uint32_t>(text.size());
    const Case cases[] = {
        {"as written", original, true},
        {"size recorded too small", patched(22, 24, size - 1000), true},
        {"size recorded too large", patched(22, 24, size + 1000), true},
        {"size recorded as zero", patched(22, 24, 0), true},
        {"wrong CRC", patched(14, 16, 0x12345678), false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        test::writeTextFile(archive, testCase.bytes);
        std::vector<std::pair<std::string, std::string>> read;
        auto walked = zip::forEachFile(archive, [&](zip::Entry&& entry) -> Result<void, std::string> {
            read.emplace_back(entry.name, std::move(entry.bytes));
            return {};
        });
        EXPECT_EQ(walked.ok(), testCase.readable);
        if (!testCase.readable) continue;
        const std::vector<std::pair<std::string, std::string>> expected{
            {"first.txt", "one"}, {"data/text.txt", text}, {"empty.txt", ""}};
        EXPECT_EQ(read, expected);
    }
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
