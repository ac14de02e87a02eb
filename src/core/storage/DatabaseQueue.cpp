/*
 * Wraps SQLite in three layers. Statement owns one prepared statement with typed binds and column
 * reads. Database owns a connection plus a cache of persistent statements. DatabaseQueue
 * serialises all writing work on one connection under a mutex, and lends reads to pooled read
 * connections when the journal allows it. A queue's mode is fixed when it is opened: a writable
 * database with the rollback journal shares its one connection for reads, while a write-ahead log
 * or a read-only file gives each concurrent reader its own connection. The connections are opened
 * lazily and kept for reuse.
 */
#include "core/storage/DatabaseQueue.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/Try.h"

#include <glib.h>

namespace pp {

int Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view may go away right
    // after it.
    return sqlite3_bind_text64(m_handle.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int Statement::bind(int index, int64_t value) {
    return sqlite3_bind_int64(m_handle.get(), index, value);
}

int Statement::bindBlob(int index, std::string_view bytes) {
    // A zero-length blob must still be a blob, not NULL.
    return sqlite3_bind_blob64(m_handle.get(), index, bytes.empty() ? "" : bytes.data(), bytes.size(),
                               SQLITE_TRANSIENT);
}

// The same as bindBlob except for SQLITE_STATIC, which keeps only the pointer; the empty case is
// handled the same way.
int Statement::bindBlobInPlace(int index, std::string_view bytes) {
    return sqlite3_bind_blob64(m_handle.get(), index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_STATIC);
}

int Statement::step() {
    return sqlite3_step(m_handle.get());
}

// Clearing the bindings after the reset means the next use starts with every parameter NULL and
// keeps no pointer from bindBlobInPlace.
void Statement::reset() {
    sqlite3_reset(m_handle.get());
    sqlite3_clear_bindings(m_handle.get());
}

// The column name match ignores case, and the first matching column wins. A missing column gives
// -1, which isNull, text, blob and integer treat as NULL or 0.
int Statement::columnIndex(std::string_view name) const {
    const int count = sqlite3_column_count(m_handle.get());
    for (int column = 0; column < count; ++column) {
        const char* columnName = sqlite3_column_name(m_handle.get(), column);
        if (columnName && sqlite3_stricmp(columnName, std::string(name).c_str()) == 0) return column;
    }
    return -1;
}

bool Statement::isNull(int column) const {
    return column < 0 || sqlite3_column_type(m_handle.get(), column) == SQLITE_NULL;
}

std::optional<std::string> Statement::text(int column) const {
    if (isNull(column)) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_handle.get(), column));
    // The size is read after sqlite3_column_text, so it is the length of the UTF-8 text SQLite
    // just produced.
    const int size = sqlite3_column_bytes(m_handle.get(), column);
    return std::string(bytes ? bytes : "", static_cast<size_t>(size));
}

std::optional<std::string> Statement::blob(int column) const {
    if (isNull(column)) return std::nullopt;
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(m_handle.get(), column));
    const int size = sqlite3_column_bytes(m_handle.get(), column);
    // A zero-length blob can come back as a null pointer. It then becomes an empty string, not
    // none, because isNull has already ruled out NULL.
    return std::string(bytes ? bytes : "", static_cast<size_t>(size));
}

int64_t Statement::integer(int column) const {
    // A missing column reads as 0, the same value SQLite gives for a NULL.
    return column < 0 ? 0 : sqlite3_column_int64(m_handle.get(), column);
}

Result<std::unique_ptr<Database>, std::string> Database::open(const std::filesystem::path& file, Mode mode) {
    // FULLMUTEX opens the connection in serialized mode, so SQLite locks around each call on it.
    int flags = SQLITE_OPEN_FULLMUTEX;
    switch (mode) {
        case Mode::readWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
        // Read-write so that it can use the write-ahead log's shared index like its writer.
        case Mode::readConnection: flags |= SQLITE_OPEN_READWRITE; break;
        case Mode::readOnly:
        case Mode::immutable: flags |= SQLITE_OPEN_READONLY; break;
    }
    std::string name = file.string();
    if (mode == Mode::immutable) {
        // When the path cannot be turned into a file URI, the plain path is opened without the
        // immutable flag.
        if (const GCharPtr uri{g_filename_to_uri(file.c_str(), nullptr, nullptr)}) {
            name = std::string(uri.get()) + "?immutable=1";
            flags |= SQLITE_OPEN_URI;
        }
    }
    sqlite3* raw = nullptr;
    const int status = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    auto database = std::make_unique<Database>();
    // The handle is owned before the status is checked, so a handle that SQLite returns with a
    // failed open is still closed.
    database->m_handle.reset(raw);
    if (status != SQLITE_OK) {
        std::string reason = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(status);
        return fail("cannot open the database " + file.string() + ": " + reason);
    }
    // Extended result codes make lastError report the detailed code.
    sqlite3_extended_result_codes(raw, 1);
    // A locked database is retried for up to 5000 ms before a statement fails with a busy error.
    sqlite3_busy_timeout(raw, 5000);
    // Opening is lazy: reading the schema tells a database from a damaged or foreign file.
    auto probe = database->prepare("SELECT count(*) FROM sqlite_master");
    if (!probe || probe.value().step() != SQLITE_ROW) {
        return fail("the file " + file.string() + " is not a readable database: " + database->lastError());
    }
    if (mode == Mode::readConnection) {
        // query_only makes the read connection refuse any statement that would change the
        // database.
        PP_TRY(database->execute("PRAGMA query_only = 1"));
    }
    return database;
}

Result<Statement, std::string> Database::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // Passing the size means the SQL needs no terminator; only the first statement of the text is
    // compiled.
    if (sqlite3_prepare_v2(m_handle.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return fail(lastError());
    }
    Statement statement;
    statement.m_handle.reset(raw);
    return statement;
}

// The statement is keyed by its SQL text. The returned pointer stays valid because std::map never
// moves its nodes. A statement that fails to prepare is not cached, so it is prepared again on the
// next call.
Statement* Database::cached(const std::string& sql) {
    auto found = m_cache.find(sql);
    if (found != m_cache.end()) return &found->second;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(m_handle.get(), sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    Statement statement;
    statement.m_handle.reset(raw);
    return &m_cache.emplace(sql, std::move(statement)).first->second;
}

Result<void, std::string> Database::execute(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(m_handle.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // Prefers the message from sqlite3_exec and frees it after copying it into the result.
        std::string reason = message ? message : lastError();
        sqlite3_free(message);
        return fail(reason);
    }
    return {};
}

bool Database::tableExists(const std::string& name) {
    // The name match ignores case. The function also answers false when the query cannot be
    // prepared or bound.
    auto statement = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND lower(name) = lower(?)");
    if (!statement || statement.value().bind(1, name) != SQLITE_OK) return false;
    return statement.value().step() == SQLITE_ROW;
}

std::string Database::lastError() const {
    const int code = sqlite3_extended_errcode(m_handle.get());
    return std::string(sqlite3_errmsg(m_handle.get())) + " (SQLite error " + std::to_string(code) + ")";
}

Result<void, std::string> Database::useWriteAheadLog() {
    auto statement = PP_TRY(prepare("PRAGMA journal_mode = WAL"));
    if (statement.step() != SQLITE_ROW) return fail(lastError());
    const auto mode = statement.text(0).value_or("");
    if (mode != "wal") return fail("the journal mode stays " + mode);
    statement = Statement();
    // Every commit stays on the disk once it is answered, as with the rollback journal. After a
    // large install the log is cut back to this size when it starts over.
    PP_TRY(execute("PRAGMA synchronous = FULL"));
    // The limit is 8388608 bytes, which is 8 MiB.
    PP_TRY(execute("PRAGMA journal_size_limit = 8388608"));
    return {};
}

Result<std::unique_ptr<DatabaseQueue>, std::string> DatabaseQueue::open(const std::filesystem::path& file,
                                                                        Database::Mode mode, Journal journal) {
    auto database = PP_TRY(Database::open(file, mode));
    std::optional<Database::Mode> readerMode;
    switch (mode) {
        case Database::Mode::readWriteCreate:
            // With the rollback journal, readerMode stays empty, so reads share the writing
            // connection under its lock.
            if (journal == Journal::rollback) break;
            if (auto logged = database->useWriteAheadLog(); logged) {
                // Readers use readConnection only when the write-ahead log is active; if the
                // switch fails, readerMode stays empty.
                readerMode = Database::Mode::readConnection;
            } else {
                log::warning("The database {} has no write-ahead log ({}); lookups wait for writes", file.string(),
                             logged.error());
            }
            break;
        case Database::Mode::readOnly:
        case Database::Mode::immutable:
        // A read-only or immutable database opens its readers in its own mode, since nothing
        // writes to it.
        case Database::Mode::readConnection: readerMode = mode; break;
    }
    return std::unique_ptr<DatabaseQueue>(new DatabaseQueue(std::move(database), file, readerMode));
}

DatabaseQueue::DatabaseQueue(std::unique_ptr<Database> database, std::filesystem::path file,
                             std::optional<Database::Mode> readerMode)
    : m_database(std::move(database)), m_file(std::move(file)), m_readerMode(readerMode) {}

void DatabaseQueue::inDatabase(const std::function<void(Database&)>& block) {
    // Holding the writer's mutex makes the block wait for any transaction or other block in
    // progress.
    std::lock_guard lock(m_mutex);
    block(*m_database);
}

void DatabaseQueue::reading(const std::function<void(Database&)>& block) const {
    if (!m_readerMode) {
        std::lock_guard lock(m_mutex);
        block(*m_database);
        return;
    }
    std::unique_ptr<Database> reader;
    {
        std::lock_guard lock(m_readersMutex);
        // Takes the most recently returned idle connection. The lock covers only the pool, not the
        // block, so readers run beside each other.
        if (!m_idleReaders.empty()) {
            reader = std::move(m_idleReaders.back());
            m_idleReaders.pop_back();
        }
    }
    if (!reader) {
        // A new connection is opened only when every pooled one is in use. If it cannot be opened,
        // the block runs on the writing connection under its lock instead.
        auto opened = Database::open(m_file, *m_readerMode);
        if (!opened) {
            log::warning("Cannot open a read connection to {}: {}", m_file.string(), opened.error());
            std::lock_guard lock(m_mutex);
            block(*m_database);
            return;
        }
        reader = std::move(opened).value();
    }
    block(*reader);
    std::lock_guard lock(m_readersMutex);
    // The connection goes back to the pool for the next reader.
    m_idleReaders.push_back(std::move(reader));
}

void DatabaseQueue::truncateLog() {
    // Only a queue whose readers use readConnection has a write-ahead log to truncate.
    if (m_readerMode != Database::Mode::readConnection) return;
    std::lock_guard lock(m_mutex);
    // Best effort: a reader still on an older state makes it give up after a moment, and the log
    // is then cut back when it next starts over.
    sqlite3_busy_timeout(m_database->handle(), 100);
    (void)m_database->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    // Restores the timeout that open() set.
    sqlite3_busy_timeout(m_database->handle(), 5000);
}

bool DatabaseQueue::inTransaction(const std::function<void(Database&, Rollback&)>& block) {
    std::lock_guard lock(m_mutex);
    // IMMEDIATE takes the write lock at the start, so a lock conflict shows up here and not
    // partway through the block.
    if (auto begun = m_database->execute("BEGIN IMMEDIATE TRANSACTION"); !begun) {
        log::warning("Could not begin a transaction on {}: {}", m_file.string(), begun.error());
        return false;
    }
    Rollback rollback = Rollback::no;
    block(*m_database, rollback);
    if (rollback == Rollback::yes) {
        if (auto rolledBack = m_database->execute("ROLLBACK TRANSACTION"); !rolledBack) {
            log::warning("Could not roll back a transaction on {}: {}", m_file.string(), rolledBack.error());
        }
        // A rollback the block asked for still counts as success.
        return true;
    }
    if (auto committed = m_database->execute("COMMIT TRANSACTION"); !committed) {
        log::error("Could not commit a transaction on {}: {}", m_file.string(), committed.error());
        (void)m_database->execute("ROLLBACK TRANSACTION");
        return false;
    }
    return true;
}

}  // namespace pp
