#pragma once

// A storage whose whole tree lives in one SQLite database: a row of `tbl_file` per file (bytes in
// the row, JSON files zlib-compressed), a row of `tbl_dir` per directory, and a `metadata` table
// whose presence marks a prepared database. The file format is shared with the databases shipped
// in application bundles and with update databases of earlier versions; see version1.sql.
//
// Threads: any thread. Every statement runs on the storage's serial database queue; operations
// that run two blocks (`itemExists`, `directoryNames`, `fileNames`) are not atomic.

#include "core/storage/DatabaseQueue.h"
#include "core/storage/FileStorageProtocol.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pp {

class DatabaseStorage : public FileStorageProtocol {
public:
    using Rollback = DatabaseQueue::Rollback;

    struct FileRow {
        std::optional<std::string> data;  // none when the column is NULL
        bool compressed = false;
    };

    // One row of `tbl_file` as it is stored.
    struct StoredFile {
        std::string key;
        std::string parentKey;
        bool compressed = false;
        std::string data;
    };

    DatabaseStorage(std::unique_ptr<DatabaseQueue> queue, Protection protection);

    // The row key of a storage path: without one leading and one trailing "/", parsed as a
    // relative URL reference, its path percent-decoded ("css/a%20b.css" gives "css/a b.css").
    // None for the empty path and a lone "/". A path that is not a valid reference (a blank, a
    // stray "%", a ":" in its first segment) is taken literally: its valid escapes are decoded and
    // everything else is kept, so such names still address their own row.
    static std::optional<std::string> normalizedURL(const std::string& path);
    // The key without its last component: "css" for "css/app.css", "." at the top level, the
    // empty text without a key.
    static std::string parentKey(const std::optional<std::string>& key);
    // The row for the bytes: JSON files compressed, everything else unchanged.
    static StoredFile storedFile(const std::string& key, std::string_view bytes);
    static StoredFile storedFile(const std::string& key, std::string&& bytes);

    const std::filesystem::path& dbURL() const { return m_queue->file(); }
    DatabaseQueue& queue() const { return *m_queue; }

    bool isProtected() const override { return m_protection == Protection::isProtected; }
    bool canModifyFiles() const override { return false; }
    std::optional<StorageURL> urlForItem(const std::string& path) const override;
    std::vector<std::string> directoryNames(const std::string& path) const override;
    std::vector<std::string> fileNames(const std::string& path) const override;
    bool fileExists(const std::string& path) const override;
    bool directoryExists(const std::string& path) const override;
    std::optional<LocatedItem> locate(const std::string& path) const override;
    StorageResult createFile(std::string_view bytes, const std::string& path, Protection protection) override;
    StorageResult createFile(const std::filesystem::path& source, const std::string& path,
                             Protection protection) override;
    StorageResult createDirectory(const std::string& path, Protection protection) override;
    StorageResult removeItem(const std::string& path) override;
    ServerResponse response(const StorageURL& url) const override;

    virtual std::optional<FileRow> fileResult(const std::optional<std::string>& key) const;
    bool directoryResult(const std::optional<std::string>& key) const;
    virtual bool itemExists(const std::string& path) const;
    // The file's bytes, decompressed; fails with fileNotFound.
    virtual Result<std::string, StorageError> contents(const StorageURL& url) const;

    // Run inside a transaction the caller opened on `queue()`.
    static void clearFileTable(Database& database, Rollback& rollback);
    static void clearDirectoryTable(Database& database, Rollback& rollback);

    // Creates the tables from the schema script unless the `metadata` table exists. Runs in one
    // transaction; a failure is logged and rolled back, and answered.
    static Result<void, std::string> prepareDatabase(DatabaseQueue& queue, const std::filesystem::path& schemaScript);

    // Writes rows with prepared statements, inside a transaction the caller holds.
    class RowWriter {
    public:
        explicit RowWriter(Database& database) : m_database(database) {}
        Result<void, std::string> writeFile(const StoredFile& file);
        Result<void, std::string> writeDirectory(const std::string& key);
        Result<void, std::string> deleteFile(const std::string& key);

    private:
        std::string rowError(const std::string& key) const;

        Database& m_database;
        Statement m_fileStatement;
        Statement m_directoryStatement;
        Statement m_deleteStatement;
    };

private:
    // Runs a query keyed by one path and hands a found row to `onRow`; errors are logged under
    // the operation's name.
    void lookUpRow(const char* sql, const std::optional<std::string>& key, const char* operation,
                   const std::function<void(Statement&)>& onRow) const;
    // The "path" column of every row of a query keyed by one path; errors are logged under the
    // operation's name.
    std::vector<std::string> pathColumn(const char* sql, const std::string& path, const char* operation) const;
    bool hasFileData(const std::optional<std::string>& key) const;
    // A row's bytes, decompressed (served as stored when that fails); the row has data.
    std::string bytesOf(const StorageURL& url, FileRow&& row) const;
    // 200 with the row's bytes, or 404 "File not found" for a row without data.
    ServerResponse responseFor(const StorageURL& url, FileRow&& row) const;
    // The row as fileResult(with:) reads it, in one query; rows above 1 MiB are read straight
    // from the database pages into their buffer, so that a large row is held once in memory, not
    // twice (SQLite's copy and ours).
    std::optional<FileRow> contentsRow(const std::string& key) const;

    const Protection m_protection;
    std::unique_ptr<DatabaseQueue> m_queue;
};

}  // namespace pp
