#include "core/storage/UpdatedBundleStorage.h"

#include "StorageTestSupport.h"
#include "base/FileRead.h"
#include "base/GObjectPtr.h"
#include "core/zip/Zip.h"
#include "support/RawZip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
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

// The raw MD5 digest of some bytes, as an install is asked to check them.
std::string md5Of(const std::string& bytes) {
    const GChecksumPtr checksum(g_checksum_new(G_CHECKSUM_MD5));
    g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
    guint8 raw[16];
    gsize length = sizeof raw;
    g_checksum_get_digest(checksum.get(), raw, &length);
    return std::string(reinterpret_cast<const char*>(raw), length);
}

class InstallTest : public ::testing::Test {
protected:
    std::filesystem::path package(const std::string& name, const std::vector<zip::NewEntry>& entries) {
        auto path = directory.path() / name;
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
        fresh
            ->install(zipFile, {}, kFileMapName, {}, "{\"ts\":2}",
                      UpdatedBundleStorage::PackageDigests{{"js/app.js", md5Of("app")}, {"css/site.css", md5Of("css")}})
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
    servers.reserve(2);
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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBuiltWithAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kBuiltWithAddressSanitizer = true;
#else
constexpr bool kBuiltWithAddressSanitizer = false;
#endif
#else
constexpr bool kBuiltWithAddressSanitizer = false;
#endif

// The peak resident memory of this process since the last resetPeakMemory(), in KiB.
long peakMemoryKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

void resetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Packages built to exhaust memory: entries sharing one run of zeros, a file that claims to be
// small, and files at the size limit that claim to be empty. None of them may make an install hold
// more than a bounded amount; all but the last are refused (files of one repeated byte inflate
// over a hundredfold, a bomb; the last one's files compress as text does).
TEST_F(InstallTest, HostilePackagesStayWithinBoundedMemory) {
    const uint32_t megabyte = 1024 * 1024;
    auto claimsSmall = test::deflatedEntry("big.bin", std::string(256 * megabyte, '\0'), Z_BEST_SPEED);
    claimsSmall.size = 1024;
    std::vector<test::RawZipEntry> repeatedAtTheLimit;
    std::vector<test::RawZipEntry> atTheLimit;
    uint32_t state = 2463534242u;
    for (int i = 0; i < 4; ++i) {
        repeatedAtTheLimit.push_back(
            test::deflatedEntry("repeated" + std::to_string(i) + ".bin",
                                std::string(UpdatedBundleStorage::kMaxFileBytes, char('a' + i)), Z_BEST_SPEED));
        repeatedAtTheLimit.back().size = 0;
        // One byte in 64 varies: about 27 to 1 at this level.
        std::string content(UpdatedBundleStorage::kMaxFileBytes, char('a' + i));
        for (size_t at = 0; at < content.size(); at += 64) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            content[at] = static_cast<char>(state);
        }
        atTheLimit.push_back(test::deflatedEntry("limit" + std::to_string(i) + ".bin", content, Z_BEST_SPEED));
        atTheLimit.back().size = 0;
    }
    struct Case {
        const char* label;
        std::string archive;
        bool installs;
    };
    const Case cases[] = {
        {"100 entries sharing one 16 MiB run", test::overlappingBomb(100, 16 * megabyte), false},
        {"a file claiming 1 KiB that inflates to 256 MiB", test::rawZip({claimsSmall}), false},
        {"four files of 64 MiB of one byte claiming to be empty", test::rawZip(repeatedAtTheLimit), false},
        {"four files of 64 MiB claiming to be empty", test::rawZip(atTheLimit), true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        const auto zipFile = directory.path() / "hostile.zip";
        test::writeTextFile(zipFile, testCase.archive);
        resetPeakMemory();
        const long before = peakMemoryKiB();
        auto installed = install(zipFile);
        const long peak = peakMemoryKiB();
        std::printf("%s (%zu bytes): %s, peak resident memory %ld MiB (%ld MiB before)\n", testCase.label,
                    testCase.archive.size(), installed.ok() ? "installed" : "refused", peak / 1024, before / 1024);
        EXPECT_EQ(installed.ok(), testCase.installs);
        // AddressSanitizer keeps freed memory in quarantine and adds its shadow, so the bound only
        // means something in the normal build.
        if (!kBuiltWithAddressSanitizer) {
            EXPECT_LT(peak, 256 * 1024);
        }
    }
    EXPECT_EQ(storage->contents(StorageURL::forKey("limit3.bin")).valueOr("").size(),
              UpdatedBundleStorage::kMaxFileBytes);
}

// A file whose bytes do not have the digest the update asked for aborts the whole install.
TEST_F(InstallTest, AFileNotMatchingItsDigestAbortsTheInstall) {
    ASSERT_TRUE(install(package("first.zip", {{"js/app.js", "v1"}}), {}, "{\"ts\":1}").ok());
    const auto zipFile = package("second.zip", {{"js/app.js", "v2"}, {"js/new.js", "new"}});
    LogCapture log;
    auto refused = storage->install(
        zipFile, {}, kFileMapName, {}, "{\"ts\":2}",
        UpdatedBundleStorage::PackageDigests{{"js/app.js", md5Of("v2")}, {"js/new.js", md5Of("other")}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), FileStorageError::fileIO);
    EXPECT_TRUE(log.contains("does not match its MD5"));
    EXPECT_EQ(contents("js/app.js"), "v1");
    EXPECT_EQ(contents("js/new.js"), "<missing>");
    EXPECT_EQ(contents("ovk-filemap.json"), "{\"ts\":1}");

    ASSERT_TRUE(
        storage
            ->install(zipFile, {}, kFileMapName, {}, "{\"ts\":2}",
                      UpdatedBundleStorage::PackageDigests{{"js/app.js", md5Of("v2")}, {"js/new.js", md5Of("new")}})
            .ok());
    EXPECT_EQ(contents("js/new.js"), "new");
}

// Everything the database holds, to tell whole versions apart, and SQLite's own integrity check.
struct DatabaseState {
    std::string rows;
    std::string integrity;
};

DatabaseState databaseState(const std::filesystem::path& file) {
    DatabaseState state;
    // Opening for writing lets SQLite roll back what a killed writer left in its journal.
    auto database = Database::open(file, Database::Mode::readWriteCreate);
    if (!database) return {"", database.error()};
    for (const char* query :
         {"SELECT path || ' ' || parent_dir || ' ' || compressed || ' ' || size || ' ' || hex(data) FROM tbl_file "
          "ORDER BY path",
          "SELECT 'dir ' || path FROM tbl_dir ORDER BY path"}) {
        auto statement = database.value()->prepare(query);
        if (!statement) return {"", statement.error()};
        while (statement.value().step() == SQLITE_ROW) state.rows += statement.value().text(0).value_or("") + "\n";
    }
    auto check = database.value()->prepare("PRAGMA integrity_check");
    if (check && check.value().step() == SQLITE_ROW) state.integrity = check.value().text(0).value_or("");
    return state;
}

// How an install child ended, and what it printed.
struct ChildOutcome {
    int status = 0;
    std::string output;

    bool exited() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    bool killed() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
};

// Runs the install child to its end (or to the kill it was told to do itself).
ChildOutcome runInstallChild(const std::vector<std::string>& arguments, const std::filesystem::path& outputFile) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ChildOutcome outcome;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return outcome;
    }
    while (waitpid(child, &outcome.status, 0) < 0 && errno == EINTR) {
    }
    std::ifstream output(outputFile);
    outcome.output.assign(std::istreambuf_iterator<char>(output), std::istreambuf_iterator<char>());
    return outcome;
}

// An install keeps what it replaces or deletes, and only that, as the previous generation: restoring
// gives back exactly the version before it (rows, directories, shipped files showing through
// again), confirming drops it.
TEST_F(InstallTest, AnInstallKeepsThePreviousGenerationUntilConfirmedOrRestored) {
    std::vector<zip::NewEntry> first{{"js/a.js", "a v1"}, {"js/b.js", "b v1"}, {"old/gone.js", "gone"}};
    for (int i = 0; i < 50; ++i) first.push_back({"same/s" + std::to_string(i) + ".js", std::string(1000, 's')});
    ASSERT_TRUE(install(package("first.zip", first), {}, "{\"ts\":1}").ok());
    EXPECT_EQ(storage->startsOnProbation(), 0);
    ASSERT_TRUE(storage->confirmGeneration());
    EXPECT_EQ(storage->startsOnProbation(), std::nullopt);
    EXPECT_EQ(storage->previousGenerationBytes(), 0);
    const auto before = databaseState(storage->dbURL());

    ASSERT_TRUE(
        install(package("second.zip", {{"js/a.js", "a v2"}, {"new/c.js", "c v2"}}), {"/old/gone.js"}, "{\"ts\":2}")
            .ok());
    EXPECT_EQ(contents("js/a.js"), "a v2");
    EXPECT_EQ(contents("old/gone.js"), "<missing>");
    EXPECT_EQ(storage->startsOnProbation(), 0);
    // Only the replaced and deleted files are held twice: "a v1", "gone" and the old map.
    EXPECT_EQ(
        storage->previousGenerationBytes(),
        static_cast<int64_t>(std::string("a v1").size() + std::string("gone").size() +
                             DatabaseStorage::storedFile("ovk-filemap.json", std::string("{\"ts\":1}")).data.size()));
    EXPECT_EQ(storage->countStartOnProbation(), 1);
    EXPECT_EQ(storage->countStartOnProbation(), 2);

    ASSERT_TRUE(storage->restorePreviousGeneration({"digest-of-2", 2}));
    EXPECT_EQ(databaseState(storage->dbURL()).rows, before.rows);
    EXPECT_EQ(contents("js/a.js"), "a v1");
    EXPECT_EQ(contents("old/gone.js"), "gone");
    EXPECT_EQ(contents("new/c.js"), "<missing>");
    EXPECT_FALSE(storage->directoryExists("new"));
    EXPECT_EQ(storage->startsOnProbation(), std::nullopt);
    auto withdrawn = storage->withdrawnMap();
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ(withdrawn->digest, "digest-of-2");
    EXPECT_EQ(withdrawn->stamp, 2);
    // Nothing is kept any more: a second restore has nothing to give back.
    EXPECT_FALSE(storage->restorePreviousGeneration({"x", std::nullopt}));
    EXPECT_EQ(databaseState(storage->dbURL()).rows, before.rows);

    // Two installs before a confirmation keep the version before the first of them.
    ASSERT_TRUE(install(package("third.zip", {{"js/a.js", "a v3"}}), {}, "{\"ts\":3}").ok());
    EXPECT_FALSE(storage->withdrawnMap()) << "another install ends the withdrawal";
    ASSERT_TRUE(install(package("fourth.zip", {{"js/a.js", "a v4"}, {"js/b.js", "b v4"}}), {}, "{\"ts\":4}").ok());
    ASSERT_TRUE(storage->restorePreviousGeneration({"digest-of-4", 4}));
    EXPECT_EQ(databaseState(storage->dbURL()).rows, before.rows);

    // Confirmed: the installed version stays and nothing is held for it.
    ASSERT_TRUE(install(package("fifth.zip", {{"js/a.js", "a v5"}}), {}, "{\"ts\":5}").ok());
    ASSERT_TRUE(storage->confirmGeneration());
    EXPECT_EQ(storage->previousGenerationBytes(), 0);
    EXPECT_FALSE(storage->restorePreviousGeneration({"x", std::nullopt}));
    EXPECT_EQ(contents("js/a.js"), "a v5");
}

// An install killed at any point of its transaction leaves update.db whole: entirely the previous
// version, and intact; killed just after its commit, entirely the new one. The child kills itself
// at a chosen row change, as the commit begins, or right after it, so every round dies where it
// was meant to, and says where that was.
TEST_F(InstallTest, AKilledInstallLeavesTheOldOrTheNewVersion) {
    std::vector<zip::NewEntry> first;
    std::vector<zip::NewEntry> second;
    for (int i = 0; i < 400; ++i) {
        first.push_back({"js/f" + std::to_string(i) + ".js", "v1 " + std::to_string(i)});
        second.push_back({"js/f" + std::to_string(i) + ".js", "v2 " + std::to_string(i)});
        second.push_back({"data/d" + std::to_string(i) + ".json", "{\"v\":2,\"i\":" + std::to_string(i) + "}"});
        second.push_back({"css/c" + std::to_string(i) + ".css", std::string(4096, char('a' + i % 26))});
    }
    first.push_back({"old/gone.js", "gone"});
    const auto firstPackage = package("first.zip", first);
    const auto secondPackage = package("second.zip", second);
    const auto output = directory.path() / "child-output.txt";
    auto install = [&](const std::filesystem::path& folder, const std::filesystem::path& zipFile,
                       const std::string& killAt = {}, const std::string& mode = {}) {
        std::vector<std::string> arguments{PP_INSTALL_CHILD};
        if (!killAt.empty()) arguments.push_back("--kill-at=" + killAt);
        // The first version is confirmed, so that it is the one a restore gives back.
        if (!mode.empty()) {
            arguments.push_back(mode);
        } else if (zipFile == firstPackage) {
            arguments.push_back("--confirm");
        }
        const bool isSecond = zipFile == secondPackage;
        for (const std::string& argument : {folder.string(), test::schemaScript().string(), zipFile.string(),
                                            std::string(isSecond ? "{\"ts\":2}" : "{\"ts\":1}")}) {
            arguments.push_back(argument);
        }
        if (isSecond) arguments.push_back("/old/gone.js");
        return runInstallChild(arguments, output);
    };

    // The two versions, and how many row changes the second install makes.
    const auto reference = directory.path() / "reference";
    ASSERT_TRUE(install(reference, firstPackage).exited());
    const auto oldState = databaseState(reference / "update.db");
    const auto finished = install(reference, secondPackage);
    ASSERT_TRUE(finished.exited()) << finished.output;
    long changes = 0;
    ASSERT_EQ(std::sscanf(finished.output.c_str(), "row changes %ld", &changes), 1) << finished.output;
    // The file map, the deleted file, the 1200 files and their directories.
    ASSERT_GE(changes, 1202);
    const auto newState = databaseState(reference / "update.db");
    ASSERT_EQ(oldState.integrity, "ok");
    ASSERT_EQ(newState.integrity, "ok");
    ASSERT_NE(oldState.rows, newState.rows);

    struct Round {
        std::string killAt;
        long changesAtKill;
        bool leavesNewVersion;
    };
    std::vector<Round> rounds;
    // The first change, the last, and evenly between them.
    for (long step = 0; step <= 8; ++step) {
        const long change = std::max(1L, changes * step / 8);
        rounds.push_back({"change:" + std::to_string(change), change, false});
    }
    rounds.push_back({"commit", changes, false});
    rounds.push_back({"after-commit", changes, true});

    int inTransaction = 0;
    for (const auto& round : rounds) {
        SCOPED_TRACE("killed at " + round.killAt);
        const auto folder = directory.path() / ("round-" + round.killAt);
        ASSERT_TRUE(install(folder, firstPackage).exited());
        const auto killed = install(folder, secondPackage, round.killAt);
        EXPECT_TRUE(killed.killed()) << "the install was not killed: " << killed.output;
        long changesAtKill = -1;
        char transaction[4] = {};
        EXPECT_EQ(std::sscanf(killed.output.c_str(), "killed at change %ld, in a transaction: %3s", &changesAtKill,
                              transaction),
                  2)
            << killed.output;
        EXPECT_EQ(changesAtKill, round.changesAtKill);
        if (round.killAt.starts_with("change:") && std::string(transaction) == "yes") ++inTransaction;

        const auto state = databaseState(folder / "update.db");
        EXPECT_EQ(state.integrity, "ok");
        EXPECT_TRUE(state.rows == (round.leavesNewVersion ? newState.rows : oldState.rows))
            << "the database holds neither the expected version nor the other whole";

        // The storage opens again and takes the same install in full.
        ASSERT_TRUE(install(folder, secondPackage).exited());
        EXPECT_EQ(databaseState(folder / "update.db").rows, newState.rows);
        std::filesystem::remove_all(folder);
    }
    EXPECT_EQ(inTransaction, 9) << "every kill at a row change lands inside the install's transaction";

    // Restoring the previous generation, killed at any point, leaves one whole version: the
    // installed one with its generation still kept (a later restore completes), or the previous
    // one; killed after its commit, the previous one.
    const auto restoredReference = directory.path() / "restore-reference";
    ASSERT_TRUE(install(restoredReference, firstPackage).exited());
    ASSERT_TRUE(install(restoredReference, secondPackage).exited());
    const auto restored = install(restoredReference, secondPackage, {}, "--restore");
    ASSERT_TRUE(restored.exited()) << restored.output;
    long restoreChanges = 0;
    ASSERT_EQ(std::sscanf(restored.output.c_str(), "row changes %ld", &restoreChanges), 1) << restored.output;
    ASSERT_GE(restoreChanges, 1202);
    ASSERT_EQ(databaseState(restoredReference / "update.db").rows, oldState.rows);
    std::vector<Round> restoreRounds;
    for (long step = 0; step <= 8; ++step) {
        const long change = std::max(1L, restoreChanges * step / 8);
        restoreRounds.push_back({"change:" + std::to_string(change), change, false});
    }
    restoreRounds.push_back({"commit", restoreChanges, false});
    restoreRounds.push_back({"after-commit", restoreChanges, true});
    for (const auto& round : restoreRounds) {
        SCOPED_TRACE("restore killed at " + round.killAt);
        const auto folder = directory.path() / ("restore-round-" + round.killAt);
        ASSERT_TRUE(install(folder, firstPackage).exited());
        ASSERT_TRUE(install(folder, secondPackage).exited());
        const auto killed = install(folder, secondPackage, round.killAt, "--restore");
        EXPECT_TRUE(killed.killed()) << "the restore was not killed: " << killed.output;
        const auto state = databaseState(folder / "update.db");
        EXPECT_EQ(state.integrity, "ok");
        // Killed after its commit the previous version is back; before it the installed one
        // stands, and the restore can still be made.
        EXPECT_TRUE(state.rows == (round.leavesNewVersion ? oldState.rows : newState.rows))
            << "the database holds neither version whole";
        const auto again = install(folder, secondPackage, {}, "--restore");
        EXPECT_EQ(again.exited(), !round.leavesNewVersion) << again.output;
        EXPECT_EQ(databaseState(folder / "update.db").rows, oldState.rows);
        std::filesystem::remove_all(folder);
    }
}

}  // namespace
}  // namespace pp
