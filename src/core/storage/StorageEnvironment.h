#pragma once

// Where the storages live, and the database storages shared by every layered lookup (the local
// storage controller's and the file web object's). The container opens one environment.
//
// Threads: `forApplication` and `open` at start-up on the main thread; the accessors from any
// thread.

#include "base/Result.h"
#include "core/storage/ApplicationBundleStorage.h"
#include "core/storage/UpdatedBundleStorage.h"

#include <filesystem>
#include <memory>
#include <string>

namespace pp {

class AppPaths;
class Bundle;

struct StorageLocations {
    // "<Application Support>/File Storage": the file-system storages' directories are below it.
    std::filesystem::path fileStorageRoot;
    // "<Application Support>/Update Storage": holds "update.db".
    std::filesystem::path updateDirectory;
    // The bundle's "sync/bundleStorage/bundle.db".
    std::filesystem::path bundleDatabase;
    // The bundle's "version1.sql".
    std::filesystem::path schemaScript;

    // The locations of an application. In test mode the two Application Support folders are a
    // fresh temporary directory. Fails with a message for the person when the bundle lacks the
    // database or the schema script, or a folder cannot be created: the container cannot run then.
    static Result<StorageLocations, std::string> forApplication(const Bundle& bundle, const AppPaths& paths);
};

class StorageEnvironment {
public:
    static Result<std::shared_ptr<StorageEnvironment>, std::string> open(const StorageLocations& locations);

    const StorageLocations& locations() const { return m_locations; }
    const std::shared_ptr<ApplicationBundleStorage>& applicationBundle() const { return m_applicationBundle; }
    const std::shared_ptr<UpdatedBundleStorage>& updatedBundle() const { return m_updatedBundle; }

    StorageEnvironment(StorageLocations locations, std::shared_ptr<ApplicationBundleStorage> applicationBundle,
                       std::shared_ptr<UpdatedBundleStorage> updatedBundle);

private:
    StorageLocations m_locations;
    std::shared_ptr<ApplicationBundleStorage> m_applicationBundle;
    std::shared_ptr<UpdatedBundleStorage> m_updatedBundle;
};

}  // namespace pp
