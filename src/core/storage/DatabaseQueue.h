#pragma once

// The SQLite access layer of the database storages: an open connection, prepared statements with
// positional bindings, and the serial database queue that runs blocks one at a time.
//
// Threads: `DatabaseQueue` may be called from any thread. Its blocks run on the calling thread,
// so the caller waits for its block as the storages expect. Writing blocks run one at a time (a
// lock serialises them); reading blocks run on read connections of their own, beside each other
// and beside a transaction in progress. A block must not submit another block to the same queue.

#include "base/Result.h"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pp {

// One prepared statement. Binds are 1-based as in SQLite. A bind answers SQLite's result code: a
// value SQLite refuses (a text or blob above its length limit) is bound as NULL, so a caller that
// stores it must check.
class Statement {
public:
    Statement() = default;
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;

    bool valid() const { return m_handle != nullptr; }
    [[nodiscard]] int bind(int index, std::string_view text);
    [[nodiscard]] int bind(int index, int64_t value);
    [[nodiscard]] int bindBlob(int index, std::string_view bytes);
    // Binds the bytes without copying them: they must stay unchanged until the statement is reset.
    [[nodiscard]] int bindBlobInPlace(int index, std::string_view bytes);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    void reset();

    int columnIndex(std::string_view name) const;
    bool isNull(int column) const;
    std::optional<std::string> text(int column) const;
    std::optional<std::string> blob(int column) const;
    int64_t integer(int column) const;

private:
    friend class Database;
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    std::unique_ptr<sqlite3_stmt, Finalizer> m_handle;
};

// An open connection. Errors are answered as SQLite's message text.
class Database {
public:
    // `immutable`: a shipped, read-only file that nothing changes while it is open; SQLite then
    // takes no file locks for its reads. `readConnection`: an existing database opened for
    // lookups beside its writing connection; it refuses writes.
    enum class Mode { readOnly, immutable, readWriteCreate, readConnection };

    static Result<std::unique_ptr<Database>, std::string> open(const std::filesystem::path& file, Mode mode);

    Result<Statement, std::string> prepare(std::string_view sql);
    // A statement prepared once and kept for the connection's life (the storages run the same
    // few queries for every served file). None when it cannot be prepared; see lastError().
    // Wrap its use in a StatementReset so that it never stays active.
    Statement* cached(const std::string& sql);
    // Runs every statement of the text (a schema script); no bindings.
    Result<void, std::string> execute(const std::string& sql);
    bool tableExists(const std::string& name);
    // Switches the database file to a write-ahead log, with full flushes at each commit.
    Result<void, std::string> useWriteAheadLog();
    std::string lastError() const;
    sqlite3* handle() const { return m_handle.get(); }

private:
    struct Closer {
        void operator()(sqlite3* database) const { sqlite3_close_v2(database); }
    };
    std::unique_ptr<sqlite3, Closer> m_handle;
    // After the connection, so that the statements are finalized before it closes.
    std::map<std::string, Statement> m_cache;
};

// Resets a cached statement when the scope ends, ending its read.
class StatementReset {
public:
    explicit StatementReset(Statement* statement) : m_statement(statement) {}
    ~StatementReset() {
        if (m_statement) m_statement->reset();
    }
    StatementReset(const StatementReset&) = delete;
    StatementReset& operator=(const StatementReset&) = delete;

private:
    Statement* m_statement;
};

class DatabaseQueue {
public:
    enum class Rollback { no, yes };

    // How a writable database keeps its transactions. With the rollback journal a transaction
    // keeps every lookup waiting until it ends; with the write-ahead log lookups read the last
    // commit meanwhile. Files that other programs read (the shipped bundle database) keep the
    // rollback journal.
    enum class Journal { rollback, writeAheadLog };

    // Opens the database file; fails with a readable reason when it cannot be opened or is not an
    // SQLite database. A database that cannot switch to the write-ahead log keeps its journal
    // (logged), and its lookups then wait for writes.
    static Result<std::unique_ptr<DatabaseQueue>, std::string> open(const std::filesystem::path& file,
                                                                    Database::Mode mode,
                                                                    Journal journal = Journal::rollback);

    // Runs the block with the writing connection, without a transaction (after any transaction in
    // progress).
    void inDatabase(const std::function<void(Database&)>& block);
    // Runs a block that only reads on a read connection. It does not wait for a transaction in
    // progress and sees the database as of the last commit: an install is seen whole or not at
    // all. Databases that cannot have separate readers run it on the writing connection.
    void reading(const std::function<void(Database&)>& block) const;
    // Runs the block inside a transaction; it is rolled back when the block sets the flag, and
    // committed otherwise. Answers false when the transaction could not begin or commit (the
    // block's changes are then gone).
    bool inTransaction(const std::function<void(Database&, Rollback&)>& block);

    // After a large transaction: moves the write-ahead log into the database and cuts the log
    // file back, unless readers still need it.
    void truncateLog();

    const std::filesystem::path& file() const { return m_file; }
    // Whether lookups run beside writes (a write-ahead log, or a database nothing writes).
    bool hasSeparateReaders() const { return m_readerMode.has_value(); }

private:
    DatabaseQueue(std::unique_ptr<Database> database, std::filesystem::path file,
                  std::optional<Database::Mode> readerMode);

    mutable std::mutex m_mutex;
    std::unique_ptr<Database> m_database;
    std::filesystem::path m_file;
    // How read connections are opened; none when reads share the writing connection.
    std::optional<Database::Mode> m_readerMode;
    // Idle read connections. One is opened whenever every existing one is busy, so there are at
    // most as many as threads that read at once (the server's I/O threads and a few others).
    mutable std::mutex m_readersMutex;
    mutable std::vector<std::unique_ptr<Database>> m_idleReaders;
};

}  // namespace pp
