/*
 * Declares the PackageInstaller implementation over the updated bundle storage and the shipped
 * bundle storage. The installer holds shared ownership of both, so they live at least as long as
 * it does. Every override is a thin call into one of the two storages.
 */
#pragma once

// The incremental update's view of the updated bundle storage ("update.db") and of the shipped
// bundle database. Main thread; installs run on the storage's install queue.

#include "core/storage/ApplicationBundleStorage.h"
#include "core/storage/UpdatedBundleStorage.h"
#include "core/update/PackageInstaller.h"

#include <memory>

namespace pp {

class UpdatedBundleInstaller : public PackageInstaller {
public:
    UpdatedBundleInstaller(std::shared_ptr<UpdatedBundleStorage> updated,
                           std::shared_ptr<ApplicationBundleStorage> shipped);

    std::optional<std::string> installedFileMapBytes() override;
    std::optional<std::string> shippedFileMapBytes() override;
    void removeAllInstalledFiles() override;
    std::optional<int64_t> startsOnProbation() override;
    std::optional<int64_t> countStartOnProbation() override;
    bool confirmInstalledVersion() override;
    bool restorePreviousVersion(const WithdrawnFileMap& withdrawn) override;
    std::optional<WithdrawnFileMap> withdrawnFileMap() override;
    void install(const std::filesystem::path& package, std::function<void(double)> progress,
                 const std::string& fileListName, const std::vector<std::string>& filesToDelete,
                 const std::string& fileMapData, const std::map<std::string, std::string>& keysToInstall,
                 std::function<void(std::optional<GeneralError>)> completion) override;

private:
    // The installer reads and writes this storage: installs, clears, probation counts and kept
    // generations all go through it.
    std::shared_ptr<UpdatedBundleStorage> m_updated;
    // Read only, and only for its file map.
    std::shared_ptr<ApplicationBundleStorage> m_shipped;
};

}  // namespace pp
