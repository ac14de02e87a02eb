/*
 * Opens the shipped web application database read-only and refuses every write. open checks in
 * turn that the file is a regular file, that it opens in immutable mode and that it holds the
 * table "tbl_file"; each failure is logged and returned as a message naming the path. The storage
 * is built as protected, and the create and remove methods only log and fail with defaultError.
 */
#include "core/storage/ApplicationBundleStorage.h"

#include "base/Log.h"

namespace pp {

Result<std::shared_ptr<ApplicationBundleStorage>, std::string> ApplicationBundleStorage::open(
    const std::filesystem::path& dbFile) {
    std::error_code error;
    // The error_code overload does not throw; a path that cannot be examined counts as missing.
    if (!std::filesystem::is_regular_file(dbFile, error)) {
        log::error("The application bundle has no web application database at {}", dbFile.string());
        return fail("The installation is broken: the web application database " + dbFile.string() + " is missing.");
    }
    auto queue = DatabaseQueue::open(dbFile, Database::Mode::immutable);
    if (!queue) {
        log::error("Cannot open the application bundle database: {}", queue.error());
        return fail("The installation is broken: " + queue.error() + ".");
    }
    bool hasTables = false;
    queue.value()->inDatabase([&](Database& database) { hasTables = database.tableExists("tbl_file"); });
    if (!hasTables) {
        log::error("The application bundle database {} has no file table", dbFile.string());
        return fail("The installation is broken: the web application database " + dbFile.string() + " holds no files.");
    }
    return std::make_shared<ApplicationBundleStorage>(std::move(queue).value());
}

ApplicationBundleStorage::ApplicationBundleStorage(std::unique_ptr<DatabaseQueue> queue)
    : DatabaseStorage(std::move(queue), Protection::isProtected) {}

// Both createFile overloads, createDirectory and removeItem fail the same way, in line with
// canModifyFiles() returning false.
StorageResult ApplicationBundleStorage::createFile(std::string_view, const std::string&, Protection) {
    log::error("Cannot create file in application bundle");
    return fail(StorageError::storage(FileStorageError::defaultError));
}

StorageResult ApplicationBundleStorage::createFile(const std::filesystem::path&, const std::string&, Protection) {
    log::error("Cannot create file in application bundle");
    return fail(StorageError::storage(FileStorageError::defaultError));
}

StorageResult ApplicationBundleStorage::createDirectory(const std::string&, Protection) {
    log::error("Cannot create directories in application bundle");
    return fail(StorageError::storage(FileStorageError::defaultError));
}

StorageResult ApplicationBundleStorage::removeItem(const std::string&) {
    log::error("Cannot remove files in application bundle");
    return fail(StorageError::storage(FileStorageError::defaultError));
}

}  // namespace pp
