#pragma once

// The files of incremental updates: the writable database "update.db" in "Update Storage",
// prepared from the schema script when it is new. Update packages (zip archives) are installed
// into it, each as one transaction.
//
// Threads: any thread for the storage operations (see DatabaseStorage). `install` runs on the
// calling thread; `createDB` runs it on the storage's own install queue and calls its progress and
// completion closures on the main queue.

#include "core/storage/DatabaseStorage.h"

#include "base/SerialQueue.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pp {

class UpdatedBundleStorage : public DatabaseStorage {
public:
    using InstallProgress = std::function<void(double fraction)>;
    using InstallCompletion = std::function<void(std::optional<FileStorageError>)>;

    // Opens (creating when missing) "update.db" in `directory` and prepares it with the schema
    // script. Fails with a message for the person when the directory or the database cannot be
    // used or the schema script is missing; a failing preparation is only logged.
    static Result<std::shared_ptr<UpdatedBundleStorage>, std::string> open(const std::filesystem::path& directory,
                                                                           const std::filesystem::path& schemaScript);

    explicit UpdatedBundleStorage(std::unique_ptr<DatabaseQueue> queue);

    // The storage keys of a package's files that an install writes, limited to these keys; none
    // installs every file the package holds.
    using KeysToInstall = std::optional<std::set<std::string>>;

    // The key under which the install stores a package entry or a file map path: the row key of
    // the name (normalizedURL), or none for names the install skips: hidden files (a last
    // component starting with "."), anything below a top-level "__MACOSX" folder (the resource
    // forks macOS archivers add) and names without a key. Entry names are taken as the zip module
    // gives them ("\" made "/", a leading "./" removed).
    static std::optional<std::string> installKey(const std::string& name);

    // Installs an update package in one transaction: the deletions (paths with one leading "/"
    // removed), the package's regular files that have an install key (within `keysToInstall` when
    // given), the file map row at `fileListName` and the directory rows of the installed files.
    // Directory rows of other files stay; rows of directories whose last file this package deleted
    // go. Any failure (the package cannot be read, a row cannot be written) rolls everything back
    // and answers fileIO.
    Result<void, FileStorageError> install(const std::filesystem::path& package, const InstallProgress& progress,
                                           const std::string& fileListName,
                                           const std::vector<std::string>& filesToDelete, std::string_view filemapData,
                                           const KeysToInstall& keysToInstall = std::nullopt);

    // `install` on the install queue; progress and completion on the main queue. The storage must
    // outlive the installs it started.
    void createDB(std::filesystem::path package, InstallProgress installProgress, std::string fileListName,
                  std::vector<std::string> filesToDelete, std::string filemapData, InstallCompletion completion,
                  KeysToInstall keysToInstall = std::nullopt);

private:
    SerialQueue m_installQueue{"update install"};
};

}  // namespace pp
