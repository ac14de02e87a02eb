/*
 * Keeps a whole file tree in one SQLite database, with file rows that hold a normalized key, a
 * parent key, a compressed flag and the bytes, and directory rows keyed the same way. Every caller
 * path first goes through normalizedURL, so lookups, listings and writes all use the same key.
 * Reads run as single cached statements on the queue's reading block, through lookUpRow or
 * pathColumn. Writes go through a RowWriter inside a transaction whose block can request a
 * rollback. storedFile compresses JSON names before a write; bytesOf undoes that when serving, and
 * contentsRow reads rows above 1 MiB incrementally.
 */
#include "core/storage/DatabaseStorage.h"

#include "base/FileRead.h"
#include "base/Log.h"
#include "base/Try.h"
#include "core/storage/Compression.h"

#include <cctype>
#include <set>

namespace pp {
namespace {

// fileResult reads only this first row and takes its columns by name ("data", "compressed"), so
// the column order of tbl_file does not matter here.
constexpr const char* kSelectFile = "SELECT * FROM tbl_file WHERE path = ? LIMIT 1";
// Only whether a row exists is used; its columns are never read.
constexpr const char* kSelectDirectory = "SELECT * FROM tbl_dir WHERE path = ? LIMIT 1";
// Every directory row below a key, found by an exact prefix: LIKE would also match siblings that
// merely start with the same text ("d10" for "d1"), other cases and its wildcards "_" and "%".
constexpr const char* kDirectoriesBelow = "SELECT path FROM tbl_dir WHERE substr(path, 1, length(?1)) = ?1";
// Files are found by the parent_dir stored at write time, which comes from parentKey, so top-level
// files are listed under ".": "app.css" is stored with parent ".".
constexpr const char* kFileNames = "SELECT path FROM tbl_file WHERE parent_dir = ?";
// Binds 1 to 5 follow this column list in RowWriter::writeFile; size records the stored length,
// which is the compressed length for a compressed row.
constexpr const char* kReplaceFile =
    "REPLACE INTO tbl_file (path, parent_dir, compressed, size, data) VALUES (?, ?, ?, ?, ?)";
// The values are positional (key, then parent key), so this relies on the column order of tbl_dir.
constexpr const char* kReplaceDirectory = "REPLACE INTO tbl_dir VALUES (?, ?)";
constexpr const char* kDeleteFile = "DELETE FROM tbl_file WHERE path = ?";
// typeof yields the text 'null' for a NULL value, which hasFileData compares against without
// loading the blob.
constexpr const char* kFileDataType = "SELECT typeof(data) FROM tbl_file WHERE path = ? LIMIT 1";
// Both answers of `locate` in one query: a file row with data, a directory row; and the file's
// own data unless it is large.
constexpr const char* kItemKinds =
    "SELECT typeof(f.data) != 'null', EXISTS (SELECT 1 FROM tbl_dir WHERE path = ?1), f.compressed, "
    "CASE WHEN length(f.data) <= 1048576 THEN f.data END "
    "FROM (SELECT 1) LEFT JOIN tbl_file AS f ON f.path = ?1";
// The row for serving in one query: small data inline, large data by rowid for an incremental read.
constexpr const char* kContentsRow =
    "SELECT rowid, compressed, length(data), CASE WHEN length(data) <= 1048576 THEN data END FROM tbl_file "
    "WHERE path = ? LIMIT 1";

// Takes an unsigned char because std::isalnum has undefined behaviour for negative values other
// than EOF.
bool isUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelimiter(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
// The cast keeps bytes above 0x7F from reaching isxdigit as negative values.
bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
// The percent-escape is left out here because validComponent checks "%HH" itself.
bool isPathCharacter(char c) {
    return isUnreserved(static_cast<unsigned char>(c)) || isSubDelimiter(c) || c == ':' || c == '@';
}

// Called only after isHex, so any non-digit is a letter a to f in either case: 'B' gives 'b' - 'a'
// + 10 = 11.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Decodes every valid "%HH"; anything else is kept as it is.
std::string percentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // i + 2 < size ensures both digits exist; a trailing "%4" or "%g1" falls to the else
        // branch, and its "%" is copied as it is.
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            // "%2F" decodes to "/", so an escaped slash becomes a separator in the key; "%20"
            // gives a blank.
            decoded.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            // Skips the two digits; the loop's ++i then steps past the second one.
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

// True when every character is allowed by `allowed` or is part of a valid percent-escape.
template <typename Allowed>
bool validComponent(std::string_view text, Allowed allowed) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Unlike percentDecoded, a "%" without two following characters fails the whole
            // component.
            if (i + 2 >= text.size()) return false;
            if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
        } else if (!allowed(text[i])) {
            return false;
        }
    }
    return true;
}

// The path of a relative URL reference (RFC 3986 "relative-ref"), still escaped; none when the
// text is not one.
std::optional<std::string_view> relativeReferencePath(std::string_view text) {
    // Splits at the first "?" or "#": "a/b.css?v=2#top" gives path "a/b.css" and rest "?v=2#top".
    const size_t pathEnd = text.find_first_of("?#");
    std::string_view path = text.substr(0, pathEnd);
    std::string_view rest = pathEnd == std::string_view::npos ? std::string_view() : text.substr(pathEnd);
    // Query and fragment share one character set: path characters plus "/" and "?".
    auto queryCharacter = [](char c) { return isPathCharacter(c) || c == '/' || c == '?'; };
    if (!rest.empty() && rest.front() == '?') {
        const size_t queryEnd = rest.find('#');
        // queryEnd is a position within rest, so the query runs from 1 for queryEnd - 1
        // characters: in "?v=2#top" it is 4, giving "v=2"; npos passes through and means up to the
        // end.
        if (!validComponent(rest.substr(1, queryEnd == std::string_view::npos ? queryEnd : queryEnd - 1),
                            queryCharacter)) {
            return std::nullopt;
        }
        // What remains is the fragment with its "#", or nothing.
        rest = queryEnd == std::string_view::npos ? std::string_view() : rest.substr(queryEnd);
    }
    // rest can now only begin with "#", so the text after it is checked as the fragment.
    if (!rest.empty() && !validComponent(rest.substr(1), queryCharacter)) return std::nullopt;

    // The authority is validated and then dropped from the result, so "//cdn/a.js" yields "/a.js".
    if (path.substr(0, 2) == "//") {
        // A network-path reference: an authority, then an absolute path.
        const size_t authorityEnd = path.find('/', 2);
        const std::string_view authority =
            path.substr(2, authorityEnd == std::string_view::npos ? authorityEnd : authorityEnd - 2);
        if (!validComponent(authority, [](char c) { return isPathCharacter(c) || c == '[' || c == ']'; })) {
            return std::nullopt;
        }
        // With no "/" after the authority the path is empty.
        path = authorityEnd == std::string_view::npos ? std::string_view() : path.substr(authorityEnd);
    } else if (!path.empty() && path.front() != '/') {
        // A ":" in the first segment would make it a scheme.
        const std::string_view firstSegment = path.substr(0, path.find('/'));
        // "a:b/c" is refused, while "x/a:b" passes because only the first segment is checked.
        if (firstSegment.find(':') != std::string_view::npos) return std::nullopt;
    }
    if (!validComponent(path, [](char c) { return isPathCharacter(c) || c == '/'; })) return std::nullopt;
    // Still escaped, and a view into the caller's text, which must outlive it.
    return path;
}

// The comparison is case-sensitive: "data.JSON" is not compressed.
bool hasJsonExtension(const std::string& key) {
    const size_t slash = key.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
    // The last dot decides, so "a.tar.json" counts as JSON.
    const size_t dot = name.rfind('.');
    // A name that is only an extension (".json") is a hidden file without one.
    return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
}

}  // namespace

// The stored protection is only what isProtected reports; the Protection arguments of the create
// methods are not consulted.
DatabaseStorage::DatabaseStorage(std::unique_ptr<DatabaseQueue> queue, Protection protection)
    : m_protection(protection), m_queue(std::move(queue)) {}

// Trace: "/css/a%20b.css/" loses both slashes, parses as a reference and decodes to "css/a b.css";
// "/" becomes empty after the first strip and yields none.
std::optional<std::string> DatabaseStorage::normalizedURL(const std::string& path) {
    if (path.empty()) return std::nullopt;
    std::string_view rest = path;
    if (rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    // Only one trailing "/" is removed: "a//" keeps "a/".
    if (rest.back() == '/') rest.remove_suffix(1);
    // A valid reference keeps only its path, so "app.css?v=2" and "app.css" share one row; "?x"
    // alone yields an empty key, not none.
    if (auto referencePath = relativeReferencePath(rest)) return percentDecoded(*referencePath);
    // Invalid references such as "a b" are decoded as whole text, query marks included.
    return percentDecoded(rest);
}

std::string DatabaseStorage::parentKey(const std::optional<std::string>& key) {
    // No key gives the empty text, which matches no stored parent.
    if (!key) return {};
    std::string_view path = *key;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    // A key without "/" is top-level, so its parent is ".", the key under which fileNames(".")
    // finds it.
    if (slash == std::string_view::npos) return ".";
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    // The slash was the first character: "/a" gives "/".
    if (parent.empty()) return "/";
    return std::string(parent);
}

DatabaseStorage::StoredFile DatabaseStorage::storedFile(const std::string& key, std::string_view bytes) {
    StoredFile file;
    file.key = key;
    file.parentKey = parentKey(key);
    if (hasJsonExtension(key)) {
        // When compression answers none, the file falls through and is stored uncompressed with
        // the flag left false.
        if (auto compressed = compression::compress(bytes)) {
            file.compressed = true;
            file.data = std::move(*compressed);
            return file;
        }
    }
    file.data = std::string(bytes);
    return file;
}

// Only the non-JSON case avoids a copy by moving the bytes in; a JSON file goes through the view
// overload, which copies or compresses.
DatabaseStorage::StoredFile DatabaseStorage::storedFile(const std::string& key, std::string&& bytes) {
    // The view refers to bytes, which stay alive for the whole call.
    if (hasJsonExtension(key)) return storedFile(key, std::string_view(bytes));
    StoredFile file;
    file.key = key;
    file.parentKey = parentKey(key);
    file.data = std::move(bytes);
    return file;
}

void DatabaseStorage::lookUpRow(const char* sql, const std::optional<std::string>& key, const char* operation,
                                const std::function<void(Statement&)>& onRow) const {
    m_queue->reading([&](Database& database) {
        // The statement is cached and shared across calls, so its bindings and step state have to
        // be cleared before the next caller uses it.
        Statement* statement = database.cached(sql);
        if (!statement) {
            log::warning("f: {} – Error: {}", operation, database.lastError());
            return;
        }
        StatementReset reset(statement);
        // A missing key binds the empty text, so none looks up the row whose path is "" instead of
        // failing.
        if (statement->bind(1, key.value_or(std::string())) != SQLITE_OK) {
            log::warning("f: {} – Error: {}", operation, database.lastError());
            return;
        }
        // Only the first row is handed on, and onRow runs inside the queue block, where the
        // statement's columns are still valid.
        const int status = statement->step();
        if (status == SQLITE_ROW) {
            onRow(*statement);
        } else if (status != SQLITE_DONE) {
            log::warning("f: {} – Error: {}", operation, database.lastError());
        }
    });
}

// Answers none when there is no row, and a FileRow whose data is none when the row's data column
// is NULL.
std::optional<DatabaseStorage::FileRow> DatabaseStorage::fileResult(const std::optional<std::string>& key) const {
    std::optional<FileRow> result;
    lookUpRow(kSelectFile, key, "fileResult", [&](Statement& statement) {
        FileRow row;
        row.data = statement.blob(statement.columnIndex("data"));
        row.compressed = statement.integer(statement.columnIndex("compressed")) != 0;
        result = std::move(row);
    });
    return result;
}

bool DatabaseStorage::directoryResult(const std::optional<std::string>& key) const {
    bool found = false;
    // Any matching row counts; no column is read.
    lookUpRow(kSelectDirectory, key, "directoryResult", [&](Statement&) { found = true; });
    return found;
}

bool DatabaseStorage::hasFileData(const std::optional<std::string>& key) const {
    // The same answer as fileResult(with:) finding a row whose data is not NULL, without reading
    // the data (a served row would otherwise be read twice).
    bool found = false;
    // Logged under "fileResult", like the query it stands in for.
    lookUpRow(kFileDataType, key, "fileResult",
              [&](Statement& statement) { found = statement.text(0).value_or("null") != "null"; });
    return found;
}

// The file and directory checks run as two separate queue blocks, so a write can commit between
// them. A file row with NULL data and no directory row answers false.
bool DatabaseStorage::itemExists(const std::string& path) const {
    const auto key = normalizedURL(path);
    if (hasFileData(key)) return true;
    return directoryResult(key);
}

std::optional<StorageURL> DatabaseStorage::urlForItem(const std::string& path) const {
    if (!itemExists(path)) return std::nullopt;
    // itemExists already found a row, and the same path normalizes to the same key again.
    return StorageURL::forKey(normalizedURL(path).value_or(std::string()));
}

// Listings answer the names of the children, as a file-system storage does, so that the layered
// lookup can merge the layers' names.
std::vector<std::string> DatabaseStorage::directoryNames(const std::string& path) const {
    // A directory without its own row lists nothing, even when deeper rows exist below it.
    const auto key = normalizedURL(path);
    if (!key || !directoryResult(key)) return {};
    // The trailing "/" keeps "a10/x" out of the children of "a".
    const std::string prefix = *key + "/";
    std::set<std::string> names;
    for (const auto& below : pathColumn(kDirectoriesBelow, prefix, "directoryNames")) {
        // Skips the row equal to the prefix itself, besides anything outside it.
        if (below.size() <= prefix.size() || below.compare(0, prefix.size(), prefix) != 0) continue;
        // A deeper row stands for the child it lies in, also when that child has no row itself.
        const std::string rest = below.substr(prefix.size());
        // Trace for key "a" with rows "a/b", "a/b/c" and "a/d/e": the rests "b", "b/c" and "d/e"
        // give the names "b" and "d".
        names.insert(rest.substr(0, rest.find('/')));
    }
    // A doubled slash such as "a//x" leaves an empty first segment.
    names.erase("");
    // The set sorts the names and merges the children that deeper rows name more than once.
    return {names.begin(), names.end()};
}

// Unlike directoryNames, this neither checks for a directory row nor sorts; names come in query
// order.
std::vector<std::string> DatabaseStorage::fileNames(const std::string& path) const {
    const auto key = normalizedURL(path);
    if (!key) return {};
    std::vector<std::string> names;
    for (auto& file : pathColumn(kFileNames, *key, "fileNames")) {
        const auto slash = file.rfind('/');
        // Only the last component is kept: "css/app.css" gives "app.css".
        names.push_back(slash == std::string::npos ? std::move(file) : file.substr(slash + 1));
    }
    return names;
}

std::vector<std::string> DatabaseStorage::pathColumn(const char* sql, const std::string& path,
                                                     const char* operation) const {
    std::vector<std::string> names;
    m_queue->reading([&](Database& database) {
        Statement* statement = database.cached(sql);
        if (!statement) {
            log::warning("f:{} – Error: {}", operation, database.lastError());
            return;
        }
        StatementReset reset(statement);
        if (statement->bind(1, path) != SQLITE_OK) {
            log::warning("f:{} – Error: {}", operation, database.lastError());
            return;
        }
        // The column is found by name, so queries only need to select a column called "path".
        const int column = statement->columnIndex("path");
        int status = SQLITE_ROW;
        while ((status = statement->step()) == SQLITE_ROW) {
            // NULL paths are skipped.
            if (auto name = statement->text(column)) names.push_back(std::move(*name));
        }
        // Names read before a failing step are still answered.
        if (status != SQLITE_DONE) log::warning("f:{} – Error: {}", operation, database.lastError());
    });
    return names;
}

bool DatabaseStorage::fileExists(const std::string& path) const {
    // A file row whose data is NULL does not count as a file.
    return hasFileData(normalizedURL(path));
}

bool DatabaseStorage::directoryExists(const std::string& path) const {
    return directoryResult(normalizedURL(path));
}

// One query answers whether there is file data or a directory, plus small data, which saves the
// separate lookups of the base locate.
std::optional<FileStorageProtocol::LocatedItem> DatabaseStorage::locate(const std::string& path) const {
    const auto key = normalizedURL(path);
    bool hasData = false;
    bool isDirectory = false;
    std::optional<FileRow> row;
    // The LEFT JOIN from (SELECT 1) always yields one row, so EXISTS is answered even when no file
    // row matches.
    lookUpRow(kItemKinds, key, "fileResult", [&](Statement& statement) {
        hasData = statement.integer(0) != 0;
        isDirectory = statement.integer(1) != 0;
        // Bytes are taken only for a non-directory whose data is at most 1 MiB, since column 3 is
        // NULL for larger rows.
        if (hasData && !isDirectory && !statement.isNull(3)) {
            row = FileRow{statement.blob(3), statement.integer(2) != 0};
        }
    });
    if (!hasData && !isDirectory) return std::nullopt;
    // The response stays none for directories and large files and is filled only from inline data.
    LocatedItem item{StorageURL::forKey(key.value_or(std::string())), isDirectory, std::nullopt};
    if (row) item.response = responseFor(item.url, std::move(*row));
    return item;
}

StorageResult DatabaseStorage::createFile(std::string_view bytes, const std::string& path, Protection) {
    // Empty bytes succeed without any row being written.
    if (bytes.empty()) return {};
    const auto key = normalizedURL(path);
    if (!key) {
        // Without a key the row would land under the empty path, where no file can be asked for.
        log::error("Database Error: no file name in \"{}\"", path);
        return fail(StorageError::storage(FileStorageError::inputInvalid));
    }
    // Compression happens before the transaction, which then holds only the write.
    const StoredFile file = storedFile(*key, bytes);
    std::optional<StorageError> failure;
    const bool finished = m_queue->inTransaction([&](Database& database, Rollback& rollback) {
        RowWriter writer(database);
        if (auto written = writer.writeFile(file); !written) {
            rollback = Rollback::yes;
            log::error("Database Error: {}", written.error());
            failure = StorageError::storage(FileStorageError::defaultError, written.error());
        }
    });
    // The transaction reports that it did not finish while the block recorded no error.
    if (!finished && !failure) failure = StorageError::storage(FileStorageError::defaultError, "commit failed");
    if (failure) return fail(*failure);
    return {};
}

StorageResult DatabaseStorage::createFile(const std::filesystem::path& source, const std::string& path,
                                          Protection protection) {
    auto bytes = readFile(source);
    // A source that cannot be read fails before any key is computed.
    if (!bytes) return fail(StorageError::other("cannot read " + source.string()));
    // Through the virtual table, so that a subclass's refusal applies here as well.
    return createFile(std::string_view(*bytes), path, protection);
}

// Only this row is written, with its parent key derived in writeDirectory; missing ancestors are
// not created.
StorageResult DatabaseStorage::createDirectory(const std::string& path, Protection) {
    const auto key = normalizedURL(path);
    if (!key) {
        log::warning("f:createDirectory – Error: no directory name in \"{}\"", path);
        return fail(StorageError::storage(FileStorageError::inputInvalid));
    }
    std::optional<StorageError> failure;
    const bool finished = m_queue->inTransaction([&](Database& database, Rollback& rollback) {
        RowWriter writer(database);
        if (auto written = writer.writeDirectory(*key); !written) {
            rollback = Rollback::yes;
            log::warning("f:createDirectory – Error: {}", written.error());
            failure = StorageError::other(written.error());
        }
    });
    if (!finished && !failure) failure = StorageError::other("commit failed");
    if (failure) return fail(*failure);
    return {};
}

StorageResult DatabaseStorage::removeItem(const std::string& path) {
    const auto key = normalizedURL(path);
    // Directories and rows with NULL data both answer fileNotFound here.
    auto row = fileResult(key);
    if (!row || !row->data) return fail(StorageError::storage(FileStorageError::fileNotFound));
    // Reporting success without removing the row would leave the file in place for every later
    // lookup; the row goes.
    std::optional<StorageError> failure;
    m_queue->inTransaction([&](Database& database, Rollback& rollback) {
        RowWriter writer(database);
        if (auto removed = writer.deleteFile(key.value_or(std::string())); !removed) {
            rollback = Rollback::yes;
            log::error("Database Error: {}", removed.error());
            failure = StorageError::storage(FileStorageError::defaultError, removed.error());
        }
    });
    if (failure) return fail(*failure);
    return {};
}

std::optional<DatabaseStorage::FileRow> DatabaseStorage::contentsRow(const std::string& key) const {
    std::optional<FileRow> result;
    m_queue->reading([&](Database& database) {
        // Errors are logged under "fileResult".
        auto logError = [&] { log::warning("f: fileResult – Error: {}", database.lastError()); };
        Statement* statement = database.cached(kContentsRow);
        if (!statement) return logError();
        StatementReset reset(statement);
        if (statement->bind(1, key) != SQLITE_OK) return logError();
        const int status = statement->step();
        if (status != SQLITE_ROW) {
            if (status != SQLITE_DONE) logError();
            return;
        }
        const bool compressed = statement->integer(1) != 0;
        // Column 2 is length(data), NULL only when the data is NULL; such a row becomes a FileRow
        // without data, which response turns into 404 and contents into fileNotFound.
        if (statement->isNull(2)) {
            result = FileRow{std::nullopt, compressed};
            return;
        }
        // Column 3 holds the bytes for rows of at most 1048576 bytes.
        if (!statement->isNull(3)) {
            result = FileRow{statement->blob(3), compressed};
            return;
        }
        // A large row: read while the query still holds its read transaction, so that the row id
        // names the same row even when a write commits in between.
        sqlite3_blob* blob = nullptr;
        // Opens the row read-only (flag 0) by the rowid in column 0.
        if (sqlite3_blob_open(database.handle(), "main", "tbl_file", "data", statement->integer(0), 0, &blob) !=
            SQLITE_OK) {
            logError();
            // SQLite treats closing a null blob handle as a no-op, so this is harmless when the
            // open left none.
            sqlite3_blob_close(blob);
            return;
        }
        // The buffer is sized from the blob and then filled by one read from offset 0.
        std::string data(static_cast<size_t>(sqlite3_blob_bytes(blob)), '\0');
        const int read = sqlite3_blob_read(blob, data.data(), static_cast<int>(data.size()), 0);
        // Closed before the status is checked, so the handle is released on both paths.
        sqlite3_blob_close(blob);
        if (read != SQLITE_OK) return logError();
        result = FileRow{std::move(data), compressed};
    });
    return result;
}

Result<std::string, StorageError> DatabaseStorage::contents(const StorageURL& url) const {
    // The URL's key is used as stored, without normalizing it again.
    auto row = contentsRow(url.key);
    if (!row || !row->data) return fail(StorageError::storage(FileStorageError::fileNotFound));
    return bytesOf(url, std::move(*row));
}

std::string DatabaseStorage::bytesOf(const StorageURL& url, FileRow&& row) const {
    if (!row.compressed) return std::move(*row.data);
    // A decompression failure does not fail the call: the stored bytes are served and a warning is
    // logged.
    if (auto decompressed = compression::decompress(*row.data)) return std::move(*decompressed);
    log::warning("The compressed row {} of {} cannot be decompressed; serving it as stored", url.key, dbURL().string());
    return std::move(*row.data);
}

ServerResponse DatabaseStorage::responseFor(const StorageURL& url, FileRow&& row) const {
    if (!row.data) return ServerResponse::text("File not found", 404);
    // The content type is chosen from the key's name.
    return ServerResponse::data(bytesOf(url, std::move(row)), contentTypeForPath(url.key), 200);
}

ServerResponse DatabaseStorage::response(const StorageURL& url) const {
    auto row = contentsRow(url.key);
    // A missing row and a row without data (through responseFor) both answer 404.
    if (!row) return ServerResponse::text("File not found", 404);
    return responseFor(url, std::move(*row));
}

void DatabaseStorage::clearFileTable(Database& database, Rollback& rollback) {
    // Clears both tables; the directory delete runs only after the file delete succeeds, and any
    // failure asks the caller's transaction to roll back the partial clear.
    auto cleared = database.execute("DELETE FROM tbl_file");
    if (cleared) cleared = database.execute("DELETE FROM tbl_dir");
    if (!cleared) {
        rollback = Rollback::yes;
        log::warning("f:clearFileTable – Entries were unable to be completely removed. {}", cleared.error());
    }
}

void DatabaseStorage::clearDirectoryTable(Database& database, Rollback& rollback) {
    if (auto cleared = database.execute("DELETE FROM tbl_dir"); !cleared) {
        rollback = Rollback::yes;
        log::warning("f:clearDirectoryTable – Entries were unable to be completely removed. {}", cleared.error());
    }
}

Result<void, std::string> DatabaseStorage::prepareDatabase(DatabaseQueue& queue,
                                                           const std::filesystem::path& schemaScript) {
    Result<void, std::string> result;
    const bool finished = queue.inTransaction([&](Database& database, Rollback& rollback) {
        auto failWith = [&](const std::string& reason) {
            rollback = Rollback::yes;
            log::warning("f:prepareDatabase – Error: {}", reason);
            result = fail(reason);
        };
        auto vacuum = database.prepare("PRAGMA auto_vacuum");
        if (!vacuum) return failWith(vacuum.error());
        const int status = vacuum.value().step();
        if (status != SQLITE_ROW && status != SQLITE_DONE) return failWith(database.lastError());
        vacuum = Statement();
        // The mode is set to FULL only when the query produced no row, and that result is ignored.
        if (status == SQLITE_DONE) (void)database.execute("PRAGMA auto_vacuum = FULL;");
        // An existing metadata table counts as prepared, so the transaction commits without
        // running the script.
        if (database.tableExists("metadata")) return;
        auto script = readFile(schemaScript);
        if (!script) return failWith("the schema script " + schemaScript.string() + " cannot be read");
        // The whole script runs as one text inside the same transaction, so a failing statement
        // rolls back the others.
        if (auto created = database.execute(*script); !created) return failWith(created.error());
        // A single row with the value 1 is inserted once the tables exist.
        auto insert = database.prepare("INSERT INTO metadata VALUES (?)");
        if (!insert) return failWith(insert.error());
        if (insert.value().bind(1, int64_t{1}) != SQLITE_OK || insert.value().step() != SQLITE_DONE) {
            return failWith(database.lastError());
        }
        log::info("f:prepareDatabase – Migration complete");
    });
    // The rollback did not come from a recorded failure, so a generic reason is answered;
    // otherwise the recorded one is kept.
    if (!finished && result) return fail(std::string("the database could not be prepared"));
    return result;
}

Result<void, std::string> DatabaseStorage::RowWriter::writeFile(const StoredFile& file) {
    // Prepared once per writer and reused for every row it writes; PP_TRY answers the prepare
    // error directly.
    if (!m_fileStatement.valid()) m_fileStatement = PP_TRY(m_database.prepare(kReplaceFile));
    // The row's bytes are read in place (the install writes thousands of rows); the statement is
    // reset before they can go, also when a step fails.
    struct ResetWhenDone {
        Statement& statement;
        ~ResetWhenDone() { statement.reset(); }
    } resetWhenDone{m_fileStatement};
    // A value SQLite refuses to bind (above its length limit) would be stored as NULL: a file
    // that is not there although the write succeeded.
    const bool bound = m_fileStatement.bind(1, file.key) == SQLITE_OK &&
                       m_fileStatement.bind(2, file.parentKey) == SQLITE_OK &&
                       m_fileStatement.bind(3, int64_t{file.compressed ? 1 : 0}) == SQLITE_OK &&
                       m_fileStatement.bind(4, static_cast<int64_t>(file.data.size())) == SQLITE_OK &&
                       m_fileStatement.bindBlobInPlace(5, file.data) == SQLITE_OK;
    // A failed bind and a failed step both report the database's last error tagged with the key.
    if (!bound || m_fileStatement.step() != SQLITE_DONE) return fail(rowError(file.key));
    return {};
}

Result<void, std::string> DatabaseStorage::RowWriter::writeDirectory(const std::string& key) {
    // Same lazy preparation as writeFile, with this statement kept for every later directory
    // write.
    if (!m_directoryStatement.valid()) m_directoryStatement = PP_TRY(m_database.prepare(kReplaceDirectory));
    StatementReset reset(&m_directoryStatement);
    const bool bound =
        m_directoryStatement.bind(1, key) == SQLITE_OK && m_directoryStatement.bind(2, parentKey(key)) == SQLITE_OK;
    if (!bound || m_directoryStatement.step() != SQLITE_DONE) return fail(rowError(key));
    return {};
}

Result<void, std::string> DatabaseStorage::RowWriter::deleteFile(const std::string& key) {
    // Deleting a key that has no row still reaches SQLITE_DONE and succeeds.
    if (!m_deleteStatement.valid()) m_deleteStatement = PP_TRY(m_database.prepare(kDeleteFile));
    StatementReset reset(&m_deleteStatement);
    if (m_deleteStatement.bind(1, key) != SQLITE_OK || m_deleteStatement.step() != SQLITE_DONE) {
        return fail(rowError(key));
    }
    return {};
}

// For example "<SQLite message> (row css/app.css)".
std::string DatabaseStorage::RowWriter::rowError(const std::string& key) const {
    return m_database.lastError() + " (row " + key + ")";
}

}  // namespace pp
