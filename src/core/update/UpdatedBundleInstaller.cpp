/*
 * Adapts the updated bundle storage and the shipped bundle storage to PackageInstaller. Most
 * methods forward to the updated storage, converting between its types and the installer's. The
 * two file-map readers look up the item named IncrementalUpdateManager::fileListName in either
 * storage. install hands the package to the storage's createDB and reduces any storage error to
 * GeneralError::io.
 */
#include "core/update/UpdatedBundleInstaller.h"

#include "base/Log.h"
#include "core/update/IncrementalUpdateManager.h"

namespace pp {
namespace {

// Gives an empty optional both when no item has that name and when its contents cannot be read, so
// the caller cannot tell these cases apart.
std::optional<std::string> fileMapOf(const DatabaseStorage& storage) {
    auto url = storage.urlForItem(IncrementalUpdateManager::fileListName);
    if (!url) return std::nullopt;
    auto bytes = storage.contents(*url);
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

}  // namespace

UpdatedBundleInstaller::UpdatedBundleInstaller(std::shared_ptr<UpdatedBundleStorage> updated,
                                               std::shared_ptr<ApplicationBundleStorage> shipped)
    : m_updated(std::move(updated)), m_shipped(std::move(shipped)) {}

std::optional<std::string> UpdatedBundleInstaller::installedFileMapBytes() {
    return fileMapOf(*m_updated);
}

std::optional<std::string> UpdatedBundleInstaller::shippedFileMapBytes() {
    return fileMapOf(*m_shipped);
}

void UpdatedBundleInstaller::removeAllInstalledFiles() {
    // Both clears run in one transaction. When it does not commit, only a log line reports it, and
    // the caller is told nothing.
    const bool committed = m_updated->queue().inTransaction([](Database& database, DatabaseQueue::Rollback& rollback) {
        DatabaseStorage::clearFileTable(database, rollback);
        // A kept version of another application version is no version to go back to.
        UpdatedBundleStorage::clearGenerations(database, rollback);
    });
    if (!committed) log::error("Could not empty the updated bundle {}", m_updated->dbURL().string());
}

std::optional<int64_t> UpdatedBundleInstaller::startsOnProbation() {
    return m_updated->startsOnProbation();
}

std::optional<int64_t> UpdatedBundleInstaller::countStartOnProbation() {
    return m_updated->countStartOnProbation();
}

bool UpdatedBundleInstaller::confirmInstalledVersion() {
    return m_updated->confirmGeneration();
}

bool UpdatedBundleInstaller::restorePreviousVersion(const WithdrawnFileMap& withdrawn) {
    // The withdrawn map is passed on as its digest and stamp; no other field of it is used.
    return m_updated->restorePreviousGeneration({withdrawn.digest, withdrawn.stamp});
}

std::optional<WithdrawnFileMap> UpdatedBundleInstaller::withdrawnFileMap() {
    auto withdrawn = m_updated->withdrawnMap();
    if (!withdrawn) return std::nullopt;
    // Only the digest and the stamp are copied into the installer's own type.
    return WithdrawnFileMap{withdrawn->digest, withdrawn->stamp};
}

void UpdatedBundleInstaller::install(const std::filesystem::path& package, std::function<void(double)> progress,
                                     const std::string& fileListName, const std::vector<std::string>& filesToDelete,
                                     const std::string& fileMapData,
                                     const std::map<std::string, std::string>& keysToInstall,
                                     std::function<void(std::optional<GeneralError>)> completion) {
    // createDB takes keysToInstall last, after the completion, unlike install's own parameter
    // order.
    m_updated->createDB(
        package, std::move(progress), fileListName, filesToDelete, fileMapData,
        [completion = std::move(completion)](std::optional<FileStorageError> error) {
            // Any FileStorageError becomes GeneralError::io, and its detail is dropped; no error
            // means success.
            completion(error ? std::optional<GeneralError>(GeneralError::io) : std::nullopt);
        },
        keysToInstall);
}

}  // namespace pp
