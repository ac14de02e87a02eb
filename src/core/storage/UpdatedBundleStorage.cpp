#include "core/storage/UpdatedBundleStorage.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Try.h"
#include "core/zip/Zip.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pp {

std::optional<std::string> UpdatedBundleStorage::installKey(const std::string& name) {
    auto key = normalizedURL(name);
    if (!key || key->empty()) return std::nullopt;
    const size_t slash = key->rfind('/');
    const size_t lastStart = slash == std::string::npos ? 0 : slash + 1;
    if (lastStart < key->size() && (*key)[lastStart] == '.') return std::nullopt;
    if (key->rfind("__MACOSX/", 0) == 0) return std::nullopt;
    return key;
}

zip::Limits UpdatedBundleStorage::packageLimits(const std::filesystem::path& directory) {
    zip::Limits limits;
    limits.maxEntryBytes = kMaxFileBytes;
    limits.maxOutputBytes = zip::outputLimitFor(directory);
    return limits;
}

Result<void, std::string> UpdatedBundleStorage::readPackage(const std::filesystem::path& package,
                                                            const KeysToInstall& expected, const zip::Limits& limits,
                                                            const PackageVisitor& visitor, zip::Progress progress) {
    std::set<std::string> seen;
    zip::SkipHandler refuse;
    if (expected) {
        // The update server makes none of these; a package holding one was made by someone else.
        refuse = [](const std::string& rawName, const std::string& reason) -> Result<void, std::string> {
            return fail("the package entry \"" + rawName + "\" is refused: " + reason);
        };
    }
    PP_TRY(zip::forEachFile(
        package, limits,
        [&](const zip::FileEntry& entry, const zip::ContentReader& read) -> Result<void, std::string> {
            const auto key = installKey(entry.name);
            if (!key) return {};
            const std::string* digest = nullptr;
            if (expected) {
                const auto wanted = expected->find(*key);
                if (wanted == expected->end()) return {};  // Not asked for, so not installed.
                digest = &wanted->second;
            }
            if (!seen.insert(*key).second) return fail("the package holds " + *key + " twice");
            bool wasRead = false;
            const zip::ContentReader checked = [&](const zip::ChunkSink& sink) -> Result<void, std::string> {
                wasRead = true;
                if (!digest) return read(sink);
                const GChecksumPtr checksum(g_checksum_new(G_CHECKSUM_MD5));
                PP_TRY(read([&](std::string_view chunk) -> Result<void, std::string> {
                    g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(chunk.data()),
                                      static_cast<gssize>(chunk.size()));
                    return sink(chunk);
                }));
                guint8 bytes[16];
                gsize length = sizeof bytes;
                g_checksum_get_digest(checksum.get(), bytes, &length);
                if (std::string_view(reinterpret_cast<const char*>(bytes), length) != *digest) {
                    return fail("the package entry " + entry.name + " does not match its MD5");
                }
                return {};
            };
            PP_TRY(visitor(PackageFile{*key, entry.name, entry.declaredSize}, checked));
            if (!wasRead) PP_TRY(checked([](std::string_view) -> Result<void, std::string> { return {}; }));
            return {};
        },
        refuse, std::move(progress)));
    if (expected) {
        for (const auto& [key, digest] : *expected) {
            if (!seen.count(key)) return fail("the package lacks " + key);
        }
    }
    return {};
}

namespace {

// previous_file: the rows the installs since the last confirmation replaced or deleted, as they
// were (`present` 0: the path had no row, so restoring deletes it). previous_dir: tbl_dir as it
// was. generation_state: "probation" (starts counted since the install), "directories_kept",
// "withdrawn_digest" and "withdrawn_stamp".
constexpr const char* kGenerationSchema = R"sql(
CREATE TABLE IF NOT EXISTS previous_file (
    path TEXT NOT NULL PRIMARY KEY,
    parent_dir TEXT,
    compressed INTEGER NOT NULL DEFAULT 0,
    size INTEGER NOT NULL DEFAULT 0,
    data BLOB,
    present INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS previous_dir (
    path TEXT NOT NULL PRIMARY KEY,
    parent_dir TEXT
);
CREATE TABLE IF NOT EXISTS generation_state (
    key TEXT NOT NULL PRIMARY KEY,
    value
);
)sql";

// Keeps the row of one path as it is before the install changes it; an older kept row stands.
constexpr const char* kKeepFile =
    "INSERT OR IGNORE INTO previous_file (path, parent_dir, compressed, size, data, present) "
    "SELECT ?1, f.parent_dir, coalesce(f.compressed, 0), coalesce(f.size, 0), f.data, f.path IS NOT NULL "
    "FROM (SELECT 1) LEFT JOIN tbl_file f ON f.path = ?1";

std::optional<int64_t> stateInteger(Database& database, const char* key) {
    auto statement = database.prepare("SELECT value FROM generation_state WHERE key = ?");
    if (!statement || statement.value().bind(1, std::string_view(key)) != SQLITE_OK) return std::nullopt;
    if (statement.value().step() != SQLITE_ROW || statement.value().isNull(0)) return std::nullopt;
    return statement.value().integer(0);
}

Result<void, std::string> setState(Database& database, const char* key, std::optional<int64_t> integer,
                                   std::optional<std::string> text = std::nullopt) {
    auto statement = PP_TRY(database.prepare("INSERT OR REPLACE INTO generation_state (key, value) VALUES (?, ?)"));
    int status = statement.bind(1, std::string_view(key));
    if (status == SQLITE_OK && integer) status = statement.bind(2, *integer);
    if (status == SQLITE_OK && text) status = statement.bind(2, std::string_view(*text));
    if (status != SQLITE_OK || statement.step() != SQLITE_DONE) return fail(database.lastError());
    return {};
}

// Before the install's first change: tbl_dir as it is, unless a generation is already kept.
Result<void, std::string> keepDirectories(Database& database) {
    if (stateInteger(database, "directories_kept")) return {};
    PP_TRY(
        database.execute("INSERT OR IGNORE INTO previous_dir (path, parent_dir) SELECT path, parent_dir FROM tbl_dir"));
    return setState(database, "directories_kept", 1);
}

}  // namespace

std::optional<int64_t> UpdatedBundleStorage::startsOnProbation() const {
    std::optional<int64_t> starts;
    queue().reading([&](Database& database) { starts = stateInteger(database, "probation"); });
    return starts;
}

std::optional<int64_t> UpdatedBundleStorage::countStartOnProbation() {
    std::optional<int64_t> starts;
    const bool committed = queue().inTransaction([&](Database& database, Rollback& rollback) {
        starts = stateInteger(database, "probation");
        if (!starts) return;
        ++*starts;
        if (auto written = setState(database, "probation", *starts); !written) {
            log::error("Cannot count the start of the new web application: {}", written.error());
            rollback = Rollback::yes;
        }
    });
    return committed ? starts : std::nullopt;
}

bool UpdatedBundleStorage::confirmGeneration() {
    return queue().inTransaction([](Database& database, Rollback& rollback) {
        if (auto dropped = database.execute("DELETE FROM previous_file; DELETE FROM previous_dir; "
                                            "DELETE FROM generation_state WHERE key IN ('probation', "
                                            "'directories_kept')");
            !dropped) {
            log::error("Cannot drop the previous version of the web application: {}", dropped.error());
            rollback = Rollback::yes;
        }
    });
}

bool UpdatedBundleStorage::restorePreviousGeneration(const WithdrawnMap& withdrawn) {
    bool restored = false;
    const bool committed = queue().inTransaction([&](Database& database, Rollback& rollback) {
        if (!stateInteger(database, "directories_kept")) {
            rollback = Rollback::yes;
            return;
        }
        auto done = [&]() -> Result<void, std::string> {
            PP_TRY(database.execute(
                "DELETE FROM tbl_file WHERE path IN (SELECT path FROM previous_file);"
                "INSERT INTO tbl_file (path, parent_dir, compressed, size, data) "
                "SELECT path, parent_dir, compressed, size, data FROM previous_file WHERE present = 1;"
                "DELETE FROM tbl_dir;"
                "INSERT INTO tbl_dir (path, parent_dir) SELECT path, parent_dir FROM previous_dir;"
                "DELETE FROM previous_file; DELETE FROM previous_dir;"
                "DELETE FROM generation_state WHERE key IN ('probation', 'directories_kept', 'withdrawn_stamp');"));
            PP_TRY(setState(database, "withdrawn_digest", std::nullopt, withdrawn.digest));
            if (withdrawn.stamp) PP_TRY(setState(database, "withdrawn_stamp", *withdrawn.stamp));
            return {};
        }();
        if (!done) {
            log::error("Cannot restore the previous version of the web application: {}", done.error());
            rollback = Rollback::yes;
            return;
        }
        restored = true;
    });
    return committed && restored;
}

std::optional<UpdatedBundleStorage::WithdrawnMap> UpdatedBundleStorage::withdrawnMap() const {
    std::optional<WithdrawnMap> withdrawn;
    queue().reading([&](Database& database) {
        auto statement = database.prepare("SELECT value FROM generation_state WHERE key = 'withdrawn_digest'");
        if (!statement || statement.value().step() != SQLITE_ROW) return;
        auto digest = statement.value().text(0);
        if (!digest) return;
        withdrawn = WithdrawnMap{*digest, stateInteger(database, "withdrawn_stamp")};
    });
    return withdrawn;
}

int64_t UpdatedBundleStorage::previousGenerationBytes() const {
    int64_t bytes = 0;
    queue().reading([&](Database& database) {
        auto statement = database.prepare("SELECT coalesce(sum(length(data)), 0) FROM previous_file");
        if (statement && statement.value().step() == SQLITE_ROW) bytes = statement.value().integer(0);
    });
    return bytes;
}

void UpdatedBundleStorage::clearGenerations(Database& database, Rollback& rollback) {
    if (auto cleared = database.execute("DELETE FROM previous_file; DELETE FROM previous_dir; "
                                        "DELETE FROM generation_state");
        !cleared) {
        rollback = Rollback::yes;
        log::warning("The previous version of the web application could not be removed: {}", cleared.error());
    }
}

Result<std::shared_ptr<UpdatedBundleStorage>, std::string> UpdatedBundleStorage::open(
    const std::filesystem::path& directory, const std::filesystem::path& schemaScript) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        log::error("failed to create directory in application support: {}", error.message());
        return fail("The update storage folder " + directory.string() + " cannot be created: " + error.message());
    }
    if (!std::filesystem::is_regular_file(schemaScript, error)) {
        log::error("The database schema script {} is missing", schemaScript.string());
        return fail("The installation is broken: the database schema script " + schemaScript.string() + " is missing.");
    }
    const auto file = directory / "update.db";
    // Installs write in one long transaction; with the write-ahead log the served files are read
    // meanwhile, as they were before the install.
    constexpr auto kJournal = DatabaseQueue::Journal::writeAheadLog;
    auto queue = DatabaseQueue::open(file, Database::Mode::readWriteCreate, kJournal);
    if (!queue && std::filesystem::is_regular_file(file, error)) {
        // The update database only holds what can be downloaded again: a damaged one is set aside
        // (kept for inspection) and replaced by an empty one, so the shipped files are served.
        const auto damaged = directory / ("update.db.damaged-" + std::to_string(::time(nullptr)));
        log::error("The update database {} is damaged ({}); moving it to {} and starting a new one", file.string(),
                   queue.error(), damaged.string());
        std::filesystem::rename(file, damaged, error);
        // Its log goes with it: replayed into the new database it would damage that one too.
        std::error_code ignored;
        std::filesystem::rename(directory / "update.db-wal", directory / (damaged.filename().string() + "-wal"),
                                ignored);
        std::filesystem::remove(directory / "update.db-shm", ignored);
        if (!error) queue = DatabaseQueue::open(file, Database::Mode::readWriteCreate, kJournal);
    }
    if (!queue) {
        log::error("Cannot open the update database: {}", queue.error());
        return fail("The update database cannot be opened: " + queue.error() + ".");
    }
    // A failed preparation is logged; the storage then answers nothing found, and the lookup
    // falls through to the shipped files.
    (void)prepareDatabase(*queue.value(), schemaScript);
    // The previous generation's tables belong to update.db alone (the shipped database has none).
    queue.value()->inDatabase([](Database& database) {
        if (auto made = database.execute(kGenerationSchema); !made) {
            log::error("Cannot keep previous versions in the update database: {}", made.error());
        }
    });
    return std::make_shared<UpdatedBundleStorage>(std::move(queue).value());
}

UpdatedBundleStorage::UpdatedBundleStorage(std::unique_ptr<DatabaseQueue> queue)
    : DatabaseStorage(std::move(queue), Protection::isProtected) {}

namespace {

// A file read from the package: its row, or only its key and bytes when the row (the compression
// of a JSON file) is left to the inserting side.
struct PendingRow {
    DatabaseStorage::StoredFile row;
    bool made = false;
    // The file's size as read, counted against the bytes in flight until its row is written.
    size_t bytes = 0;
};

// Files read from the package on a reader thread (unzip, keys), handed to the transaction that
// inserts them. The rows' compression goes to whichever side has time: the reader makes the row
// while the inserting side is behind (a batch is waiting), and leaves it to the inserting side
// otherwise, so that neither thread waits for the other while it could work. Bounded in rows and in
// bytes (until the inserting side has written them), so a large package is never held whole in
// memory. Files are handed over in batches: waking the inserting
// thread for every small file cost more than inserting it.
class RowChannel {
public:
    using Batch = std::vector<PendingRow>;

    // True when a whole batch waits for the inserting side.
    bool consumerIsBehind() {
        std::lock_guard lock(m_mutex);
        return m_rows.size() >= kBatch;
    }

    // False when the consumer has given up; the reader then stops.
    bool push(PendingRow file) {
        std::unique_lock lock(m_mutex);
        // One file larger than the budget still goes, alone. While the reader waits for room, the
        // inserting side takes what is there without waiting for a whole batch.
        auto room = [&] {
            return (m_rows.size() < kCapacity && (m_bytes == 0 || m_bytes + file.bytes <= kBytesInFlight)) ||
                   m_cancelled;
        };
        if (!room()) {
            m_readerWaiting = true;
            m_ready.notify_one();
            m_space.wait(lock, room);
            m_readerWaiting = false;
        }
        if (m_cancelled) return false;
        m_bytes += file.bytes;
        m_rows.push_back(std::move(file));
        if (m_rows.size() == kBatch) m_ready.notify_one();
        return true;
    }
    // Waits before the next file is read while the rows in flight already fill the budget (a
    // large file is then written before the next one is held too); false when the consumer has
    // given up.
    bool waitForRoom() {
        std::unique_lock lock(m_mutex);
        if (m_bytes >= kBytesInFlight && !m_cancelled) {
            m_readerWaiting = true;
            m_ready.notify_one();
            m_space.wait(lock, [&] { return m_bytes < kBytesInFlight || m_cancelled; });
            m_readerWaiting = false;
        }
        return !m_cancelled;
    }
    // The inserting side has written a row of `bytes`.
    void written(size_t bytes) {
        std::lock_guard lock(m_mutex);
        m_bytes -= bytes;
        m_space.notify_one();
    }
    void finish() {
        std::lock_guard lock(m_mutex);
        m_finished = true;
        m_ready.notify_one();
    }
    void cancel() {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        m_space.notify_all();
    }
    // Swaps the waiting rows into `batch` (emptied first); false once the reader has finished and
    // every row was taken.
    bool pop(Batch& batch) {
        batch.clear();
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock,
                     [&] { return m_rows.size() >= kBatch || m_finished || (m_readerWaiting && !m_rows.empty()); });
        if (m_rows.empty()) return false;
        batch.swap(m_rows);
        m_space.notify_one();
        return true;
    }

private:
    static constexpr size_t kBatch = 64;
    static constexpr size_t kCapacity = 256;
    static constexpr size_t kBytesInFlight = 32u * 1024 * 1024;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_space;
    Batch m_rows;
    size_t m_bytes = 0;
    bool m_readerWaiting = false;
    bool m_finished = false;
    bool m_cancelled = false;
};

// Removes the directory row unless a file row still names the directory as its parent.
Result<void, std::string> removeIfEmpty(Database& database, const std::string& directory) {
    auto remaining = PP_TRY(database.prepare("SELECT 1 FROM tbl_file WHERE parent_dir = ? LIMIT 1"));
    if (remaining.bind(1, directory) != SQLITE_OK) return fail(database.lastError());
    const int status = remaining.step();
    if (status == SQLITE_ROW) return {};
    if (status != SQLITE_DONE) return fail(database.lastError());
    auto removed = PP_TRY(database.prepare("DELETE FROM tbl_dir WHERE path = ?"));
    if (removed.bind(1, directory) != SQLITE_OK || removed.step() != SQLITE_DONE) return fail(database.lastError());
    return {};
}

}  // namespace

Result<void, FileStorageError> UpdatedBundleStorage::install(
    const std::filesystem::path& package, const InstallProgress& progress, const std::string& fileListName,
    const std::vector<std::string>& filesToDelete, std::string_view filemapData, const KeysToInstall& keysToInstall) {
    // The package is read and its rows made while the transaction inserts the previous ones.
    RowChannel channel;
    std::set<std::string> directories;
    Result<void, std::string> unzipped;
    std::thread reader([&] {
        unzipped = readPackage(
            package, keysToInstall, packageLimits(dbURL().parent_path()),
            [&](const PackageFile& file, const zip::ContentReader& read) -> Result<void, std::string> {
                if (file.name.find('/') != std::string::npos) directories.insert(parentKey(file.key));
                if (!channel.waitForRoom()) return fail(std::string("the install was abandoned"));
                std::string bytes;
                // The claimed size is a hint only: never more is set aside than a small file needs.
                bytes.reserve(static_cast<size_t>(std::min<uint64_t>(file.declaredSize, 1024 * 1024)));
                PP_TRY(read([&](std::string_view chunk) -> Result<void, std::string> {
                    bytes.append(chunk);
                    return {};
                }));
                // Empty files are not stored, as with every other write of empty content.
                if (bytes.empty()) return {};
                PendingRow pending;
                pending.bytes = bytes.size();
                if (channel.consumerIsBehind()) {
                    pending.row = storedFile(file.key, std::move(bytes));
                    pending.made = true;
                } else {
                    pending.row.key = file.key;
                    pending.row.data = std::move(bytes);
                }
                if (!channel.push(std::move(pending))) {
                    return fail(std::string("the install was abandoned"));
                }
                return {};
            },
            [&](size_t done, size_t total) {
                if (progress && total > 0) progress(static_cast<double>(done) / static_cast<double>(total));
            });
        channel.finish();
    });

    bool failed = false;
    bool readerJoined = false;
    const bool finished = queue().inTransaction([&](Database& database, Rollback& rollback) {
        RowWriter writer(database);
        auto abort = [&] {
            failed = true;
            rollback = Rollback::yes;
            channel.cancel();
        };
        // What this install replaces or deletes stays as the previous generation.
        auto keepStatement = database.prepare(kKeepFile);
        if (!keepStatement || !keepDirectories(database)) {
            log::error("Cannot keep the previous version: {}", database.lastError());
            return abort();
        }
        auto keep = [&](const std::string& key) {
            Statement& statement = keepStatement.value();
            statement.reset();
            if (statement.bind(1, key) != SQLITE_OK || statement.step() != SQLITE_DONE) {
                log::error("Cannot keep the previous version of {}: {}", key, database.lastError());
                return false;
            }
            return true;
        };

        std::set<std::string> emptiedDirectories;
        for (const auto& path : filesToDelete) {
            const std::string key = !path.empty() && path.front() == '/' ? path.substr(1) : path;
            if (!keep(key)) return abort();
            if (auto deleted = writer.deleteFile(key); !deleted) {
                log::warning("f:deleteFiles – Error: {}", deleted.error());
                return abort();
            }
            emptiedDirectories.insert(parentKey(normalizedURL(path)));
        }

        if (!filemapData.empty()) {
            const auto key = normalizedURL(fileListName);
            if (key && !keep(*key)) return abort();
            auto written = key ? writer.writeFile(storedFile(*key, filemapData))
                               : Result<void, std::string>(fail(std::string("no file map name")));
            if (!written) {
                log::error("Error creating filemap: {}", written.error());
                return abort();
            }
        }

        RowChannel::Batch batch;
        while (channel.pop(batch)) {
            for (auto& pending : batch) {
                if (!pending.made) pending.row = storedFile(pending.row.key, std::move(pending.row.data));
                if (!keep(pending.row.key)) return abort();
                if (auto written = writer.writeFile(pending.row); !written) {
                    log::error("Error reading zip entry into db: {}", written.error());
                    return abort();
                }
                channel.written(pending.bytes);
            }
        }
        reader.join();
        readerJoined = true;
        if (!unzipped) {
            log::error("Unzip error: {}", unzipped.error());
            return abort();
        }

        log::info("Dircount: {}", directories.size());
        for (const auto& directory : directories) {
            if (auto written = writer.writeDirectory(directory); !written) {
                log::error("f:createDirectories – Error: {}", written.error());
                return abort();
            }
        }
        // A directory whose last file this package deleted is no longer a directory of the web app.
        for (const auto& directory : emptiedDirectories) {
            if (directories.count(directory) > 0) continue;
            if (auto removed = removeIfEmpty(database, directory); !removed) {
                log::error("f:createDirectories – Error: {}", removed.error());
                return abort();
            }
        }
        // The installed version runs on probation until its page has started; a map withdrawn
        // earlier is no longer the one to refuse once another has been installed.
        auto state = setState(database, "probation", 0);
        if (state)
            state =
                database.execute("DELETE FROM generation_state WHERE key IN ('withdrawn_digest', 'withdrawn_stamp')");
        if (!state) {
            log::error("Cannot put the installed version on probation: {}", state.error());
            return abort();
        }
    });
    if (!readerJoined) {
        channel.cancel();
        reader.join();
    }
    if (failed || !finished) {
        log::error("The update package {} was not installed; the previous files stay", package.string());
        return fail(FileStorageError::fileIO);
    }
    // The whole package passed through the write-ahead log; it moves into the database now
    // rather than taking that much disk space until the next write.
    queue().truncateLog();
    return {};
}

void UpdatedBundleStorage::createDB(std::filesystem::path package, InstallProgress installProgress,
                                    std::string fileListName, std::vector<std::string> filesToDelete,
                                    std::string filemapData, InstallCompletion completion,
                                    KeysToInstall keysToInstall) {
    m_installQueue.async([this, package = std::move(package), installProgress = std::move(installProgress),
                          fileListName = std::move(fileListName), filesToDelete = std::move(filesToDelete),
                          filemapData = std::move(filemapData), completion = std::move(completion),
                          keysToInstall = std::move(keysToInstall)]() mutable {
        // Progress reaches the main queue at most once per percent.
        auto lastPercent = std::make_shared<std::atomic<int>>(-1);
        InstallProgress onMain;
        if (installProgress) {
            auto shared = std::make_shared<InstallProgress>(std::move(installProgress));
            onMain = [shared, lastPercent](double fraction) {
                const int percent = static_cast<int>(fraction * 100.0);
                if (lastPercent->exchange(percent) == percent) return;
                mainqueue::post([shared, fraction] { (*shared)(fraction); });
            };
        }
        auto installed = install(package, onMain, fileListName, filesToDelete, filemapData, keysToInstall);
        std::optional<FileStorageError> error;
        if (!installed) error = installed.error();
        mainqueue::post([completion = std::move(completion), error] {
            if (completion) completion(error);
        });
    });
}

}  // namespace pp
