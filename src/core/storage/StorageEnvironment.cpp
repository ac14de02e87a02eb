/*
 * Works out where the application's storages live and opens the two database storages found there.
 * forApplication first checks that the bundle holds the shipped database and the schema script. It
 * then picks the two writable folders: under a temporary directory in test mode (or a folder named
 * by an environment variable), otherwise under Application Support. open takes that result, opens
 * the shipped and update storages, stops at the first failure, and wraps both storages and the
 * locations in one shared environment.
 */
#include "core/storage/StorageEnvironment.h"

#include "base/Bundle.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/Try.h"

#include <glib.h>

#include <cstdlib>

namespace pp {

Result<StorageLocations, std::string> StorageLocations::forApplication(const Bundle& bundle, const AppPaths& paths) {
    StorageLocations locations;
    auto database = bundle.resourcePath("bundle", "db", "sync/bundleStorage");
    if (!database) {
        log::error("The application bundle {} has no sync/bundleStorage/bundle.db", bundle.root().string());
        return fail("The installation is broken: " + (bundle.root() / "sync/bundleStorage/bundle.db").string() +
                    " is missing.");
    }
    auto schema = bundle.resourcePath("version1", "sql");
    if (!schema) {
        log::error("The application bundle {} has no version1.sql", bundle.root().string());
        return fail("The installation is broken: " + (bundle.root() / "version1.sql").string() + " is missing.");
    }
    locations.bundleDatabase = *database;
    locations.schemaScript = *schema;

    if (testMode()) {
        // g_mkdtemp replaces the trailing six X's in place and creates the folder, so it writes
        // into pattern.data(); pattern must therefore stay a mutable string.
        std::string pattern = (paths.temporaryDirectory() / "storage-XXXXXX").string();
        // A test that starts the application several times names a temporary folder of its own, so
        // that an update installed in one run is there in the next.
        if (const char* kept = std::getenv("PASSEPARTOUT_TEST_STORAGE"); kept && *kept) {
            // The error_code overload reports a failure as a message rather than throwing.
            std::error_code error;
            std::filesystem::create_directories(kept, error);
            if (error) return fail(std::string("Cannot create the test storage folder ") + kept);
            log::warning("Test mode: the storages are kept in {}", kept);
            // The variable's folder is used as given, with no unique suffix, so every run that
            // sets it shares the same storages.
            pattern = kept;
        } else if (!g_mkdtemp(pattern.data())) {
            return fail(std::string("Cannot create a temporary storage folder."));
        }
        // Neither subfolder is created here; the update folder is created when
        // UpdatedBundleStorage::open runs.
        locations.fileStorageRoot = std::filesystem::path(pattern) / "File Storage";
        locations.updateDirectory = std::filesystem::path(pattern) / "Update Storage";
        return locations;
    }
    auto fileStorage = paths.applicationSupport("File Storage");
    auto updateStorage = paths.applicationSupport("Update Storage");
    if (!fileStorage || !updateStorage) {
        // The fallback text only fills the message when even the base data folder is unavailable.
        return fail("The application's data folder in " +
                    paths.applicationSupport().value_or("~/.local/share").string() + " cannot be created.");
    }
    locations.fileStorageRoot = *fileStorage;
    locations.updateDirectory = *updateStorage;
    return locations;
}

Result<std::shared_ptr<StorageEnvironment>, std::string> StorageEnvironment::open(const StorageLocations& locations) {
    // PP_TRY returns the error early; if the update storage then fails, the already opened bundle
    // storage is released.
    auto applicationBundle = PP_TRY(ApplicationBundleStorage::open(locations.bundleDatabase));
    auto updatedBundle = PP_TRY(UpdatedBundleStorage::open(locations.updateDirectory, locations.schemaScript));
    return std::make_shared<StorageEnvironment>(locations, std::move(applicationBundle), std::move(updatedBundle));
}

// The constructor is public so that make_shared in open can reach it.
StorageEnvironment::StorageEnvironment(StorageLocations locations,
                                       std::shared_ptr<ApplicationBundleStorage> applicationBundle,
                                       std::shared_ptr<UpdatedBundleStorage> updatedBundle)
    : m_locations(std::move(locations)),
      m_applicationBundle(std::move(applicationBundle)),
      m_updatedBundle(std::move(updatedBundle)) {}

}  // namespace pp
