#pragma once

// What the incremental update needs of the updated bundle storage ("update.db"): the installed
// and the shipped file map, emptying it after a version change, and installing a package.
//
// Threads: called on the main thread; completions are expected on the main thread.

#include "core/common/GeneralError.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pp {

// A file map whose version was taken back because its page did not start; not installed again
// until the server offers another.
struct WithdrawnFileMap {
    // Lower-case hexadecimal SHA-256 of the map's bytes.
    std::string digest;
    std::optional<int64_t> stamp;
};

class PackageInstaller {
public:
    virtual ~PackageInstaller() = default;

    // The installed version's probation (installs keep the previous version until the page of the
    // new one has started). Without support for it nothing is ever on probation.
    // Starts counted on probation so far, none when not on probation.
    virtual std::optional<int64_t> startsOnProbation() { return std::nullopt; }
    // Counts this start; answers the count, none when not on probation.
    virtual std::optional<int64_t> countStartOnProbation() { return std::nullopt; }
    // The page of the installed version has started: the previous version is dropped.
    virtual bool confirmInstalledVersion() { return true; }
    // Puts the previous version back in one step and records `withdrawn`; false when there is
    // none or it failed (nothing changed).
    virtual bool restorePreviousVersion(const WithdrawnFileMap& /*withdrawn*/) { return false; }
    virtual std::optional<WithdrawnFileMap> withdrawnFileMap() { return std::nullopt; }

    // The decompressed bytes of "ovk-filemap.json" in the updated bundle, none when absent.
    virtual std::optional<std::string> installedFileMapBytes() = 0;
    // The same file of the application bundle's database.
    virtual std::optional<std::string> shippedFileMapBytes() = 0;

    // Removes every file and directory row of the updated bundle, in one transaction.
    virtual void removeAllInstalledFiles() = 0;

    // Installs the package: deletes `filesToDelete`, stores `fileMapData` at `fileListName` and
    // the package's files whose storage keys are in `keysToInstall` (other entries are not
    // installed), each checked against its raw MD5 digest there as it is written, all or nothing;
    // the previous files stay when it fails (a digest that does not match fails it). The package
    // has been checked against the file map before, by the same reader. `progress` (fraction) and `completion` (none =
    // installed) on the main thread.
    virtual void install(const std::filesystem::path& package, std::function<void(double)> progress,
                         const std::string& fileListName, const std::vector<std::string>& filesToDelete,
                         const std::string& fileMapData, const std::map<std::string, std::string>& keysToInstall,
                         std::function<void(std::optional<GeneralError>)> completion) = 0;
};

}  // namespace pp
