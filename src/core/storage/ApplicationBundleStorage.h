#pragma once

// The web application as shipped: the read-only database "sync/bundleStorage/bundle.db" of the
// application bundle. It is shipped ready (tables and rows) and never prepared or written.
//
// Threads: any thread (see DatabaseStorage).

#include "core/storage/DatabaseStorage.h"

namespace pp {

class ApplicationBundleStorage : public DatabaseStorage {
public:
    // Fails with a message for the person when the database is missing or cannot be read.
    static Result<std::shared_ptr<ApplicationBundleStorage>, std::string> open(const std::filesystem::path& dbFile);

    explicit ApplicationBundleStorage(std::unique_ptr<DatabaseQueue> queue);

    bool canModifyFiles() const override { return false; }
    StorageResult createFile(std::string_view bytes, const std::string& path, Protection protection) override;
    StorageResult createFile(const std::filesystem::path& source, const std::string& path,
                             Protection protection) override;
    StorageResult createDirectory(const std::string& path, Protection protection) override;
    StorageResult removeItem(const std::string& path) override;
};

}  // namespace pp
