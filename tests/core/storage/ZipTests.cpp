/*
 * Tests for the zip reader and extractor, run against archives built by zip::create or assembled
 * byte by byte with the raw-zip helpers. Name sanitising is checked first, then extraction into a
 * target directory, in-memory and streamed reading through forEachFile, and the refusal of
 * damaged, unsupported or oversized archives. Each case writes its archive into a
 * TemporaryDirectory, extracts or walks it, and then checks both the returned Result and what is
 * left on disk. A failed extraction must leave no output: a fresh target is removed and an
 * existing one is left empty.
 */
#include "core/zip/Zip.h"

#include "StorageTestSupport.h"
#include "base/FileRead.h"
#include "support/RawZip.h"

#include <gtest/gtest.h>

namespace pp {
namespace {

using test::LogCapture;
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
        {".", ""},
        {"./", ""},
        {"a/./b.txt", "a/b.txt"},
        {"./a/./", "a/"},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        // safeEntryName answers "" for any name it rejects: a ".." segment, a leading "/" or "\",
        // a drive prefix, or nothing left once "." segments are dropped. Backslashes become "/",
        // and a trailing "/" is kept so that directory entries stay recognisable.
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
    // The progress callback is handed entries done and entries total; the expected 6 of 6 shows
    // that skipped and directory entries are counted as well.
    auto extracted = zip::extractAll(archive, target, [&](size_t done, size_t total) {
        lastDone = done;
        lastTotal = total;
    });
    ASSERT_TRUE(extracted.ok()) << extracted.error();
    // Only the regular file is reported: the directory entry, the three escaping names and the
    // symbolic link add nothing to the returned list.
    ASSERT_EQ(extracted.value().size(), 1u);
    EXPECT_EQ(extracted.value()[0], target / "folder/file.txt");
    EXPECT_EQ(readFile(target / "folder/file.txt"), "content");
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "outside.txt"));
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "outside2.txt"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/absolute-pp-test.txt"));
    // symlink_status looks at the link itself and does not follow it, so this fails even if a
    // dangling link had been created.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target / "link")));
    EXPECT_EQ(lastDone, 6u);
    EXPECT_EQ(lastTotal, 6u);
}

// Entries are read into memory straight from the archive, sized by the central directory. A
// recorded size that is wrong must not change what is read; a wrong CRC must fail.
TEST(Zip, ReadsEntriesWhateverTheirRecordedSizeAndChecksTheirCRC) {
    TemporaryDirectory directory;
    std::string text;
    // About 2000 short lines whose numbers vary through the multiply-modulo, giving a text large
    // enough that a 1000-byte size change stays within it.
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
    const auto archive = directory.path() / "a.zip";
    ASSERT_TRUE(zip::create(archive,
                            std::vector<std::pair<std::string, std::string>>{
                                {"first.txt", "one"}, {"data/text.txt", text}, {"empty.txt", ""}})
                    .ok());
    const auto original = readFile(archive).value();

    // Writes a little-endian 32-bit value, the byte order of every ZIP header field.
    auto put32 = [](std::string& bytes, size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    };
    // Changes one field of "data/text.txt" in its local header and in the central directory, so
    // that the two still agree (local offset, central offset).
    auto patched = [&](size_t localField, size_t centralField, uint32_t value) {
        // Each occurrence of the name is checked against the signature that sits right before it:
        // local headers have 30 fixed bytes before the name, central directory headers 46. In the
        // ZIP format, offsets 14 and 16 hold the CRC and offsets 22 and 24 the uncompressed size.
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
    // The same archive path is overwritten for each case, so every walk reads only that case's
    // bytes.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        test::writeTextFile(archive, testCase.bytes);
        std::vector<std::pair<std::string, std::string>> read;
        auto walked = zip::forEachFile(archive, [&](zip::Entry&& entry) -> Result<void, std::string> {
            read.emplace_back(entry.name, std::move(entry.bytes));
            return {};
        });
        EXPECT_EQ(walked.ok(), testCase.readable);
        // A walk that fails may already have delivered some entries, so their contents are
        // compared only when the walk succeeds.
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
    // Cutting the last 10 bytes damages the end-of-central-directory record, which sits at the
    // very end of the file, so the entries can no longer be located.
    test::writeTextFile(directory.path() / "truncated.zip", bytes.substr(0, bytes.size() - 10));
    test::writeTextFile(directory.path() / "empty.zip", "");
    // missing.zip is never written, which covers a failure to open the file.
    for (const char* name : {"truncated.zip", "empty.zip", "missing.zip"}) {
        SCOPED_TRACE(name);
        auto extracted = zip::extractAll(directory.path() / name, directory.path() / "out");
        EXPECT_FALSE(extracted.ok());
    }
}

// Archives that inflate to more than they may, or hold what cannot be unpacked faithfully: each
// is refused, and nothing of it stays in the target (a first, good entry has been written by
// then). Without limits of its own, extraction stays within the ratio and half the free space.
TEST(Zip, RefusedArchivesLeaveNothingBehind) {
    TemporaryDirectory directory;
    test::RawZipEntry bzip2 = test::storedEntry("data.txt", "BZh91AY&SY raw bzip2 bytes");
    // Compression method 12 is bzip2 in the ZIP format; the extractor does not unpack it, so this
    // entry is refused after first.txt has been written.
    bzip2.method = 12;
    struct Case {
        const char* label;
        std::string archive;
    };
    const Case cases[] = {
        {"a bzip2 entry", test::rawZip({test::storedEntry("first.txt", "first"), bzip2})},
        // 100 MiB from an archive of a few KiB: 100 entries sharing one deflated run.
        {"entries sharing their data", test::overlappingBomb(100, 1024 * 1024)},
        {"a damaged entry after a good one", test::rawZip({test::storedEntry("first.txt", "first"),
                                                           [] {
                                                               auto damaged = test::storedEntry("second.txt", "second");
                                                               // Flipping the low CRC bit makes the stored data
                                                               // fail its check only once it has been read, which
                                                               // is after first.txt is already on disk.
                                                               damaged.crc ^= 1;
                                                               return damaged;
                                                           }()})},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        const auto archive = directory.path() / "hostile.zip";
        test::writeTextFile(archive, testCase.archive);
        const auto fresh = directory.path() / "fresh";
        EXPECT_FALSE(zip::extractAll(archive, fresh).ok());
        // A target that extraction created itself must be gone after a refusal, not left behind
        // half-filled.
        EXPECT_FALSE(std::filesystem::exists(fresh));
        // A target that was there stays, empty.
        const auto existing = directory.path() / "existing";
        std::filesystem::create_directories(existing);
        EXPECT_FALSE(zip::extractAll(archive, existing).ok());
        EXPECT_TRUE(std::filesystem::is_empty(existing));
        // Both targets are removed so that the next case starts with "fresh" absent and "existing"
        // new and empty.
        std::filesystem::remove_all(existing);
        std::filesystem::remove_all(fresh);
    }
}

// One entry whose name cannot be written here is skipped; the rest of the archive is extracted.
TEST(Zip, UnwritableNamesAreSkippedNotFatal) {
    TemporaryDirectory directory;
    const auto archive = directory.path() / "names.zip";
    const std::string longName(300, 'n');
    // "." and "./" sanitise to nothing, and a 300-byte name is longer than the usual 255-byte
    // limit on one path component, whether it is the file itself or a folder on the way to it.
    // Only ok.txt can be written.
    test::writeTextFile(archive, test::rawZip({test::storedEntry(".", "dot"), test::storedEntry("./", ""),
                                               test::storedEntry(longName, "long"),
                                               test::storedEntry("dir/" + longName + "/x.txt", "long folder"),
                                               test::storedEntry("ok.txt", "fine")}));
    LogCapture log;
    auto extracted = zip::extractAll(archive, directory.path() / "out");
    ASSERT_TRUE(extracted.ok()) << extracted.error();
    EXPECT_EQ(extracted.value(), std::vector<std::filesystem::path>{directory.path() / "out" / "ok.txt"});
    EXPECT_EQ(readFile(directory.path() / "out" / "ok.txt"), "fine");
    // LogCapture collects log output, so this checks that at least one of the skipped long names
    // was logged with its reason.
    EXPECT_TRUE(log.contains("its name is too long"));
}

// Explicit limits count what the entries claim and what they really inflate to.
TEST(Zip, OutputLimitsCountClaimedAndActualBytes) {
    TemporaryDirectory directory;
    const std::string megabyte(1024 * 1024, 'x');
    test::RawZipEntry claimsLess = test::deflatedEntry("lie.bin", std::string(8 * 1024 * 1024, '\0'));
    // The entry really inflates to 8 MiB but claims a size of 1 byte, so only a count of the bytes
    // actually inflated can catch it.
    claimsLess.size = 1;
    zip::Limits limits;
    limits.maxOutputBytes = 2 * 1024 * 1024;
    // With a 2 MiB limit, the first case claims 3 MiB across three stored entries and is refused
    // up front. The second claims 6 bytes but inflates past 8 MiB.
    const std::pair<const char*, std::string> cases[] = {
        {"as claimed", test::rawZip({test::storedEntry("a.bin", megabyte), test::storedEntry("b.bin", megabyte),
                                     test::storedEntry("c.bin", megabyte)})},
        {"claiming less", test::rawZip({test::storedEntry("first.txt", "first"), claimsLess})},
    };
    for (const auto& [label, bytes] : cases) {
        SCOPED_TRACE(label);
        const auto archive = directory.path() / "large.zip";
        test::writeTextFile(archive, bytes);
        auto extracted = zip::extractAll(archive, directory.path() / "out", limits, {});
        ASSERT_FALSE(extracted.ok());
        EXPECT_NE(extracted.error().find("too large"), std::string::npos) << extracted.error();
        EXPECT_FALSE(std::filesystem::exists(directory.path() / "out"));
    }
    limits.maxOutputBytes = 16 * 1024 * 1024;
    // large.zip still holds the last case written, the lying 8 MiB entry, which fits under 16 MiB
    // and so unpacks.
    EXPECT_TRUE(zip::extractAll(directory.path() / "large.zip", directory.path() / "out", limits, {}).ok());
}

// Real content stays far below 100 times its compressed size (photos barely compress, JSON about
// fivefold); deflate bombs reach a thousandfold. Past the first few MiB, output beyond that ratio
// is refused whether the entries tell their sizes or hide them, with nothing left in the target;
// small archives of anything, and real content of any size, unpack.
TEST(Zip, RefusesOutputFarBeyondTheArchiveSize) {
    TemporaryDirectory directory;
    const uint32_t megabyte = 1024 * 1024;
    auto hidden = test::deflatedRun("zeros.bin", 64 * megabyte);
    // The declared size is 1 KiB while the data inflates to 64 MiB, so the ratio check has to
    // count inflated bytes, not the header.
    hidden.size = 1024;
    std::string json = "{\"pages\":[";
    // Grows the JSON until it reaches 20 MiB; the varied ids and numbers keep it compressing only
    // moderately, like real project data.
    for (int i = 0; json.size() < 20 * megabyte; ++i) {
        json += (i ? ",{" : "{") + std::string("\"id\":\"page-") +
                std::to_string(static_cast<long long>(i) * 7919 % 1000003) +
                "\",\"x\":" + std::to_string((i * 37) % 1000) + ".5,\"text\":\"Page " + std::to_string(i) + "\"}";
    }
    json += "]}";
    // Bytes that do not compress, as a photo's.
    std::string photo(6 * megabyte, '\0');
    // An xorshift generator from a fixed seed, so the photo bytes are the same on every run and
    // barely compress.
    uint32_t state = 2463534242u;
    for (char& byte : photo) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state);
    }
    struct Case {
        const char* label;
        std::string archive;
        bool unpacks;
    };
    // Twelve MiB of zeros unpacks although its ratio is far above 100, while the two 24 MiB
    // entries are refused together. Larger runs are refused even when their size is hidden behind
    // a small first entry.
    const Case cases[] = {
        {"256 MiB of zeros", test::rawZip({test::deflatedRun("zeros.bin", 256 * megabyte)}), false},
        {"64 MiB of zeros claiming 1 KiB", test::rawZip({test::storedEntry("first.txt", "first"), hidden}), false},
        {"two entries of 24 MiB of spaces",
         test::rawZip({test::deflatedRun("a.txt", 24 * megabyte, ' '), test::deflatedRun("b.txt", 24 * megabyte, ' ')}),
         false},
        {"12 MiB of zeros", test::rawZip({test::deflatedRun("zeros.bin", 12 * megabyte)}), true},
        {"20 MiB of JSON and a photo",
         test::rawZip({test::deflatedEntry("project.json", json), test::deflatedEntry("photo.jpg", photo)}), true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        const auto archive = directory.path() / "archive.zip";
        test::writeTextFile(archive, testCase.archive);
        const auto target = directory.path() / "out";
        auto extracted = zip::extractAll(archive, target);
        EXPECT_EQ(extracted.ok(), testCase.unpacks) << (extracted.ok() ? "" : extracted.error());
        if (!testCase.unpacks) {
            // The check on error() is guarded because it must not be called on a success; a
            // success here has already failed the EXPECT_EQ above.
            if (!extracted.ok()) {
                EXPECT_NE(extracted.error().find("too large"), std::string::npos) << extracted.error();
            }
            EXPECT_FALSE(std::filesystem::exists(target));
        }
        // Successful extractions are cleared as well, so that each case sees no "out" directory
        // beforehand.
        std::filesystem::remove_all(target);
    }
    const auto archive = directory.path() / "real.zip";
    // The real-content archive is unpacked again into its own directory, so its bytes can be
    // compared with the source byte for byte.
    test::writeTextFile(archive, cases[4].archive);
    ASSERT_TRUE(zip::extractAll(archive, directory.path() / "real").ok());
    EXPECT_EQ(readFile(directory.path() / "real" / "project.json"), json);
    EXPECT_EQ(readFile(directory.path() / "real" / "photo.jpg"), photo);
}

// Entries are streamed: a large one reaches the visitor in bounded chunks, whatever it claims,
// and a folder entry that carries content is neither a folder nor a file.
TEST(Zip, StreamsEntriesAndSkipsFoldersWithContent) {
    TemporaryDirectory directory;
    std::string large;
    for (int i = 0; large.size() < 3 * 1024 * 1024; ++i) large += "line " + std::to_string(i) + "\n";
    test::RawZipEntry claimsLess = test::deflatedEntry("large.txt", large);
    // A 3 MiB entry that claims 10 bytes shows that chunk sizes are bounded by the reader and do
    // not come from the claimed size.
    claimsLess.size = 10;
    test::RawZipEntry folder = test::storedEntry("folder", "hidden content");
    // Directory mode bits on an entry that has content: it is passed to the skip callback, not to
    // the file visitor.
    folder.mode = S_IFDIR | 0755;
    const auto archive = directory.path() / "a.zip";
    test::writeTextFile(archive, test::rawZip({claimsLess, folder, test::storedEntry("small.txt", "small")}));

    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> skipped;
    size_t largestChunk = 0;
    auto walked = zip::forEachFile(
        archive, zip::Limits{},
        [&](const zip::FileEntry& entry, const zip::ContentReader& read) -> Result<void, std::string> {
            std::string bytes;
            // read calls the sink once for each inflated chunk; a failure returned from the sink,
            // or a read failure, comes back as done.
            auto done = read([&](std::string_view chunk) -> Result<void, std::string> {
                largestChunk = std::max(largestChunk, chunk.size());
                bytes.append(chunk);
                return {};
            });
            // Returning the failure ends the walk with that error instead of recording a partial
            // file.
            if (!done) return done;
            files.emplace_back(entry.name, std::move(bytes));
            return {};
        },
        [&](const std::string& rawName, const std::string& reason) -> Result<void, std::string> {
            skipped.push_back(rawName + ": " + reason);
            return {};
        });
    ASSERT_TRUE(walked.ok()) << walked.error();
    const std::vector<std::pair<std::string, std::string>> expected{{"large.txt", large}, {"small.txt", "small"}};
    EXPECT_EQ(files, expected);
    EXPECT_EQ(skipped, std::vector<std::string>{"folder: it is a directory with content"});
    // Three MiB arrives in pieces of at most 1 MiB each, so the visitor never has to hold a whole
    // large entry in one chunk.
    EXPECT_LE(largestChunk, 1024u * 1024);
}

}  // namespace
}  // namespace pp
