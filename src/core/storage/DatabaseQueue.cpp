#include "core/storage/DatabaseQueue.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"

#include <glib.h>

namespace pp {

void Statement::bind(int index, std::string_view text) {
    sqlite3_bind_text64(m_handle.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::bind(int index, int64_t value) {
    sqlite3_bind_int64(m_handle.get(), index, value);
}

void Statement::bindBlob(int index, std::string_view bytes) {
    // A zero-length blob must still be a blob, not NULL.
    sqlite3_bind_blob64(m_handle.get(), index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

void Statement::bindBlobInPlace(int index, std::string_view bytes) {
    sqlite3_bind_blob64(m_handle.get(), index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_STATIC);
}

int Statement::step() {
    return sqlite3_step(m_handle.get());
}

void Statement::reset() {
    sqlite3_reset(m_handle.get());
    sqlite3_clear_bindings(m_handle.get());
}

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
    const int size = sqlite3_column_bytes(m_handle.get(), column);
    return std::string(bytes ? bytes : "", static_cast<size_t>(size));
}

std::optional<std::string> Statement::blob(int column) const {
    if (isNull(column)) return std::nullopt;
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(m_handle.get(), column));
    const int size = sqlite3_column_bytes(m_handle.get(), column);
    return std::string(bytes ? bytes : "", static_cast<size_t>(size));
}

int64_t Statement::integer(int column) const {
    return column < 0 ? 0 : sqlite3_column_int64(m_handle.get(), column);
}

Result<std::unique_ptr<Database>, std::string> Database::open(const std::filesystem::path& file, Mode mode) {
    int flags = (mode == Mode::readWriteCreate ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
                SQLITE_OPEN_FULLMUTEX;
    std::string name = file.string();
    if (mode == Mode::immutable) {
        if (const GCharPtr uri{g_filename_to_uri(file.c_str(), nullptr, nullptr)}) {
            name = std::string(uri.get()) + "?immutable=1";
            flags |= SQLITE_OPEN_URI;
        }
    }
    sqlite3* raw = nullptr;
    const int status = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    auto database = std::make_unique<Database>();
    database->m_handle.reset(raw);
    if (status != SQLITE_OK) {
        std::string reason = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(status);
        return fail("cannot open the database " + file.string() + ": " + reason);
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    // Opening is lazy: reading the schema tells a database from a damaged or foreign file.
    auto probe = database->prepare("SELECT count(*) FROM sqlite_master");
    if (!probe || probe.value().step() != SQLITE_ROW) {
        return fail("the file " + file.string() + " is not a readable database: " + database->lastError());
    }
    return database;
}

Result<Statement, std::string> Database::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(m_handle.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return fail(lastError());
    }
    Statement statement;
    statement.m_handle.reset(raw);
    return statement;
}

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
        std::string reason = message ? message : lastError();
        sqlite3_free(message);
        return fail(reason);
    }
    return {};
}

bool Database::tableExists(const std::string& name) {
    auto statement = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND lower(name) = lower(?)");
    if (!statement) return false;
    statement.value().bind(1, name);
    return statement.value().step() == SQLITE_ROW;
}

std::string Database::lastError() const {
    const int code = sqlite3_extended_errcode(m_handle.get());
    return std::string(sqlite3_errmsg(m_handle.get())) + " (SQLite error " + std::to_string(code) + ")";
}

Result<std::unique_ptr<DatabaseQueue>, std::string> DatabaseQueue::open(const std::filesystem::path& file,
                                                                        Database::Mode mode) {
    auto database = Database::open(file, mode);
    if (!database) return fail(database.error());
    return std::unique_ptr<DatabaseQueue>(new DatabaseQueue(std::move(database).value(), file));
}

DatabaseQueue::DatabaseQueue(std::unique_ptr<Database> database, std::filesystem::path file)
    : m_database(std::move(database)), m_file(std::move(file)) {}

void DatabaseQueue::inDatabase(const std::function<void(Database&)>& block) {
    std::lock_guard lock(m_mutex);
    block(*m_database);
}

bool DatabaseQueue::inTransaction(const std::function<void(Database&, Rollback&)>& block) {
    std::lock_guard lock(m_mutex);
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
