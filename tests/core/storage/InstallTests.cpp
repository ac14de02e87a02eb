#include "core/storage/UpdatedBundleStorage.h"

#include "StorageTestSupport.h"
#include "base/Bundle.h"
#include "core/zip/Zip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

namespace pp {
namespace {

using test::LogCapture;
using test::TemporaryDirectory;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::vector<std::string> directoryRows(UpdatedBundleStorage& storage) {
    std::vector<std::string> rows;
    storage.queue().inDatabase([&](Database& database) {
        auto statement = database.prepare("SELECT path FROM tbl_dir ORDER BY path");
        while (statement.ok() && statement.value().step() == SQLITE_ROW) rows.push_back(*statement.value().text(0));
    });
    return rows;
}

std::vector<std::string> fileRows(UpdatedBundleStorage& storage) {
    std::vector<std::string> rows;
    storage.queue().inDatabase([&](Database& database) {
        auto statement = database.prepare("SELECT path FROM tbl_file ORDER BY path");
        while (statement.ok() && statement.value().step() == SQLITE_ROW) rows.push_back(*statement.value().text(0));
    });
    return rows;
}

class InstallTest : public ::testing::Test {
protected:
    std::filesystem::path package(const std::string& name, const std::vector<zip::NewEntry>& entries) {
        const auto path = directory.path() / name;
        auto created = zip::create(path, entries);
        EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error());
        return path;
    }

    Result<void, FileStorageError> install(const std::filesystem::path& zipFile,
                                           const std::vector<std::string>& deletions = {},
                                           const std::string& fileMap = "{\"ts\":2}") {
        return storage->install(zipFile, {}, kFileMapName, deletions, fileMap);
    }

    std::string contents(const std::string& key) {
        auto bytes = storage->contents(StorageURL::forKey(key));
        return bytes.ok() ? bytes.value() : "<missing>";
    }

    TemporaryDirectory directory;
    std::shared_ptr<UpdatedBundleStorage> storage = test::makeUpdatedBundle(directory.path() / "Update Storage");
};

TEST_F(InstallTest, InstallsAPackage) {
    ASSERT_TRUE(storage->createFile(std::string_view("old"), "js/old.js", Protection::isProtected).ok());
    const auto zipFile = package("update.zip", {{"js/", "", zip::NewEntry::Kind::directory},
                                                {"js/app.js", "new app"},
                                                {"data/list.json", "{\"list\":[1,2,3]}"},
                                                {"index.html", "<html>"},
                                                {"js/.hidden", "not stored"},
                                                {"empty.txt", ""}});
    std::vector<double> fractions;
    auto installed = storage->install(
        zipFile, [&](double fraction) { fractions.push_back(fraction); }, kFileMapName, {"/js/old.js"},
        "{\"ts\":7,\"files\":[]}");
    ASSERT_TRUE(installed.ok());
    EXPECT_THAT(fileRows(*storage), ElementsAre("data/list.json", "index.html", "js/app.js", "ovk-filemap.json"));
    EXPECT_EQ(contents("js/app.js"), "new app");
    EXPECT_EQ(contents("data/list.json"), "{\"list\":[1,2,3]}");
    EXPECT_EQ(contents("ovk-filemap.json"), "{\"ts\":7,\"files\":[]}");
    EXPECT_THAT(directoryRows(*storage), ElementsAre("data", "js"));
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

TEST_F(InstallTest, OnlyImmediateParentsAreRecordedAndOtherDirectoriesStay) {
    ASSERT_TRUE(install(package("first.zip", {{"x/y.js", "y"}, {"gone/z.js", "z"}})).ok());
    EXPECT_THAT(directoryRows(*storage), ElementsAre("gone", "x"));

    ASSERT_TRUE(install(package("second.zip", {{"a/b/c.js", "c"}}), {"gone/z.js"}).ok());
    // a/b is recorded (not a), x stays because x/y.js stays, gone goes with its last file.
    EXPECT_THAT(directoryRows(*storage), ElementsAre("a/b", "x"));
    EXPECT_TRUE(storage->directoryExists("x"));
    EXPECT_EQ(contents("x/y.js"), "y");
}

TEST_F(InstallTest, AFailingPackageLeavesThePreviousState) {
    ASSERT_TRUE(install(package("first.zip", {{"js/app.js", "v1"}, {"js/keep.js", "keep"}}), {}, "{\"ts\":1}").ok());
    const auto filesBefore = fileRows(*storage);
    const auto directoriesBefore = directoryRows(*storage);

    // The second entry's data is damaged: the first entry, the deletion and the file map must not
    // be committed.
    const std::string marker(4096, 'M');
    auto zipFile = package("broken.zip", {{"js/app.js", "v2"}, {"js/second.js", marker}, {"js/third.js", "3"}});
    auto bytes = readFile(zipFile).value();
    const auto localHeader = bytes.find("js/second.js");
    ASSERT_NE(localHeader, std::string::npos);
    for (size_t i = localHeader + 20; i < localHeader + 40; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
    test::writeTextFile(zipFile, bytes);

    LogCapture log;
    auto installed = install(zipFile, {"js/keep.js"}, "{\"ts\":2}");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), FileStorageError::fileIO);
    EXPECT_TRUE(log.contains("E | Unzip error: "));
    EXPECT_EQ(fileRows(*storage), filesBefore);
    EXPECT_EQ(directoryRows(*storage), directoriesBefore);
    EXPECT_EQ(contents("js/app.js"), "v1");
    EXPECT_EQ(contents("js/keep.js"), "keep");
    EXPECT_EQ(contents("ovk-filemap.json"), "{\"ts\":1}");
}

TEST_F(InstallTest, UnreadablePackagesFailWithFileIO) {
    ASSERT_TRUE(install(package("base.zip", {{"a.js", "a"}})).ok());
    const auto full = readFile(package("full.zip", {{"b.js", std::string(10000, 'b')}, {"c.js", "c"}})).value();
    test::writeTextFile(directory.path() / "truncated.zip", full.substr(0, full.size() / 2));
    test::writeTextFile(directory.path() / "empty-file.zip", "");
    test::writeTextFile(directory.path() / "text.zip", "this is not a zip archive");
    // An archive without entries is only its end record at offset 0, which minizip cannot open.
    ASSERT_TRUE(zip::create(directory.path() / "no-entries.zip", std::vector<zip::NewEntry>{}).ok());
    for (const char* name : {"truncated.zip", "empty-file.zip", "text.zip", "absent.zip", "no-entries.zip"}) {
        SCOPED_TRACE(name);
        auto installed = install(directory.path() / name, {"a.js"});
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error(), FileStorageError::fileIO);
        EXPECT_EQ(contents("a.js"), "a");
    }
}

// Resource forks are never web-app files; with a key list only the listed files are written, and
// only their folders are recorded.
TEST_F(InstallTest, SkipsResourceForksAndKeepsToTheKeysAskedFor) {
    const auto zipFile = package("update.zip", {{"__MACOSX/js/app.js", "fork"},
                                                {"js/app.js", "app"},
                                                {"./css/site.css", "css"},
                                                {"ovk-filemap.json", "{\"ts\":666}"},
                                                {"extra/x.js", "x"}});
    ASSERT_TRUE(install(zipFile).ok());
    EXPECT_THAT(fileRows(*storage), ElementsAre("css/site.css", "extra/x.js", "js/app.js", "ovk-filemap.json"));

    auto fresh = test::makeUpdatedBundle(directory.path() / "Fresh Storage");
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(
        fresh->install(zipFile, {}, kFileMapName, {}, "{\"ts\":2}", std::set<std::string>{"js/app.js", "css/site.css"})
            .ok());
    EXPECT_THAT(fileRows(*fresh), ElementsAre("css/site.css", "js/app.js", "ovk-filemap.json"));
    auto map = fresh->contents(StorageURL::forKey("ovk-filemap.json"));
    EXPECT_EQ(map.ok() ? map.value() : "", "{\"ts\":2}");
    EXPECT_THAT(directoryRows(*fresh), ElementsAre("css", "js"));
}

TEST_F(InstallTest, TraversalNamesAndLinksAreNotInstalled) {
    const auto zipFile = package("hostile.zip", {{"../escape.js", "escape"},
                                                 {"/etc/absolute.js", "absolute"},
                                                 {"js/../../up.js", "up"},
                                                 {"link.js", "/etc/passwd", zip::NewEntry::Kind::symbolicLink},
                                                 {"js\\win.js", "backslash"},
                                                 {"ok.js", "fine"}});
    LogCapture log;
    ASSERT_TRUE(install(zipFile).ok());
    EXPECT_THAT(fileRows(*storage), UnorderedElementsAre("js/win.js", "ok.js", "ovk-filemap.json"));
    EXPECT_TRUE(log.contains("Skipping unsafe zip entry \"../escape.js\""));
    EXPECT_TRUE(log.contains("Skipping unsafe zip entry \"link.js\""));
}

// Lookups run while an install writes its one transaction: they are not held up by it, and each
// answers the files as they were before the install or as they are after it, never a mix.
TEST_F(InstallTest, LookupsDuringAnInstallAreNotBlockedAndSeeWholeVersions) {
    constexpr int kFiles = 600;
    auto name = [](int i) { return "js/f" + std::to_string(i) + ".js"; };
    std::vector<zip::NewEntry> first;
    std::vector<zip::NewEntry> second;
    for (int i = 0; i < kFiles; ++i) {
        first.push_back({name(i), "v1 " + std::to_string(i)});
        second.push_back({name(i), "v2 " + std::to_string(i)});
    }
    ASSERT_TRUE(install(package("first.zip", first)).ok());
    const auto secondPackage = package("second.zip", second);
    auto version = [&](int i) -> std::string {
        const auto response = storage->response(StorageURL::forKey(name(i)));
        if (response.status != 200) return "status " + std::to_string(response.status);
        if (response.body == "v1 " + std::to_string(i)) return "v1";
        if (response.body == "v2 " + std::to_string(i)) return "v2";
        return "wrong bytes";
    };

    // Halfway through the package the transaction holds written rows; lookups made then must
    // answer at once, with the old files only.
    std::promise<std::vector<std::string>> halfway;
    auto halfwayVersions = halfway.get_future();
    std::thread halfwayLookups;
    bool answeredHalfway = false;
    auto progress = [&](double fraction) {
        if (fraction < 0.5 || halfwayLookups.joinable()) return;
        halfwayLookups = std::thread([&] {
            std::vector<std::string> versions;
            for (int i = 0; i < kFiles; i += 7) versions.push_back(version(i));
            halfway.set_value(versions);
        });
        answeredHalfway = halfwayVersions.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };

    // Meanwhile other threads look files up in a loop: once one of them has seen a new file, no
    // lookup that starts later may see an old one.
    std::atomic<bool> installing{true};
    std::atomic<bool> newSeen{false};
    std::atomic<int> wrong{0}, mixed{0}, answered{0};
    std::vector<std::thread> servers;
    for (int thread = 0; thread < 2; ++thread) {
        servers.emplace_back([&, thread] {
            for (int i = thread; installing.load() || answered.load() < 50; i += 7) {
                const bool newSeenBefore = newSeen.load();
                const auto seen = version(i % kFiles);
                if (seen == "v2") {
                    newSeen = true;
                } else if (seen == "v1") {
                    if (newSeenBefore) ++mixed;
                } else {
                    ++wrong;
                }
                ++answered;
            }
        });
    }
    ASSERT_TRUE(storage->install(secondPackage, progress, kFileMapName, {}, "{\"ts\":3}").ok());
    installing = false;
    for (auto& server : servers) server.join();
    ASSERT_TRUE(halfwayLookups.joinable());
    halfwayLookups.join();

    EXPECT_TRUE(answeredHalfway) << "lookups waited for the install";
    const auto seenHalfway = halfwayVersions.get();
    EXPECT_EQ(seenHalfway, std::vector<std::string>(seenHalfway.size(), "v1"));
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
    for (int i = 0; i < kFiles; i += 37) EXPECT_EQ(version(i), "v2");
}

// SQLite binds a value above its length limit as NULL. Such a file must fail its write, not be
// stored as a row without data while the write reports success. The limit is lowered here so
// that a small file is "too big".
TEST_F(InstallTest, AFileAboveSQLitesLengthLimitFailsItsWrite) {
    ASSERT_TRUE(install(package("first.zip", {{"js/app.js", "v1"}, {"js/keep.js", "keep"}}), {}, "{\"ts\":1}").ok());
    const auto filesBefore = fileRows(*storage);
    constexpr int kLimit = 4096;
    storage->queue().inDatabase(
        [](Database& database) { sqlite3_limit(database.handle(), SQLITE_LIMIT_LENGTH, kLimit); });
    const std::string tooBig(2 * kLimit, 'x');

    LogCapture log;
    auto installed =
        install(package("big.zip", {{"js/app.js", "v2"}, {"js/big.js", tooBig}}), {"js/keep.js"}, "{\"ts\":2}");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), FileStorageError::fileIO);
    EXPECT_TRUE(log.contains("string or blob too big"));
    EXPECT_EQ(fileRows(*storage), filesBefore);
    EXPECT_EQ(contents("js/app.js"), "v1");
    EXPECT_EQ(contents("js/keep.js"), "keep");
    EXPECT_EQ(contents("ovk-filemap.json"), "{\"ts\":1}");

    // A file map above the limit (after its compression) fails the install the same way; so does
    // a single write.
    std::mt19937 random(3);
    std::string letters(4 * kLimit, 'a');
    for (char& letter : letters) letter = static_cast<char>('a' + random() % 26);
    EXPECT_FALSE(install(package("small.zip", {{"js/app.js", "v3"}}), {}, "{\"ts\":3,\"x\":\"" + letters + "\"}").ok());
    EXPECT_EQ(contents("js/app.js"), "v1");
    auto written = storage->createFile(std::string_view(tooBig), "js/single.js", Protection::isProtected);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().code, FileStorageError::defaultError);
    EXPECT_EQ(contents("js/single.js"), "<missing>");
    EXPECT_FALSE(storage->itemExists("js/single.js"));
}

TEST_F(InstallTest, CreateDBCompletesOnTheMainQueue) {
    const auto zipFile = package("async.zip", {{"a/b.js", "b"}});
    std::optional<std::optional<FileStorageError>> completed;
    bool progressOnMain = true;
    storage->createDB(
        zipFile, [&](double) { progressOnMain = progressOnMain && mainqueue::isMainThread(); }, kFileMapName, {},
        "{\"ts\":3}",
        [&](std::optional<FileStorageError> error) {
            EXPECT_TRUE(mainqueue::isMainThread());
            completed = error;
        });
    ASSERT_TRUE(mainqueue::runUntil([&] { return completed.has_value(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(completed->has_value());
    EXPECT_TRUE(progressOnMain);
    EXPECT_EQ(contents("a/b.js"), "b");

    completed.reset();
    storage->createDB(directory.path() / "absent.zip", {}, kFileMapName, {}, "{}",
                      [&](std::optional<FileStorageError> error) { completed = error; });
    ASSERT_TRUE(mainqueue::runUntil([&] { return completed.has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(*completed, FileStorageError::fileIO);
    test::drainMainQueue();
}

}  // namespace
}  // namespace pp
