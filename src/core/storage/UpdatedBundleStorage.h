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
#include "core/zip/Zip.h"

#include <functional>
#include <map>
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

    // The files an install writes, by storage key, each with the raw 16-byte MD5 digest its bytes
    // must have.
    using PackageDigests = std::map<std::string, std::string>;
    // The files to install with their digests; none installs every file the package holds,
    // unchecked.
    using KeysToInstall = std::optional<PackageDigests>;

    // An install holds each file whole while it writes its row: a larger file refuses the
    // package, so that installing never needs more memory than this (and the rows in flight).
    // The previous generation. Every install keeps, in the same transaction, the rows it replaces
    // or deletes (and whether a path had a row at all) beside the file table, and puts the
    // installed version on probation; only changed files are held twice. While a generation is
    // kept, a further install keeps the older rows, so the kept generation is always the last
    // confirmed one. `confirmGeneration` drops it; `restorePreviousGeneration` puts it back in one
    // transaction and records the withdrawn map so that it is not installed again.
    struct WithdrawnMap {
        // Lower-case hexadecimal SHA-256 of the withdrawn map's bytes.
        std::string digest;
        std::optional<int64_t> stamp;
    };
    // The starts counted since the last install, none when no installed version is on probation.
    std::optional<int64_t> startsOnProbation() const;
    // Counts one more start on probation; answers the count, none when not on probation.
    std::optional<int64_t> countStartOnProbation();
    // Drops the kept generation; false when that could not be written.
    bool confirmGeneration();
    // Puts the kept generation back and records `withdrawn`; false when there is none or the
    // transaction failed (nothing changed then).
    bool restorePreviousGeneration(const WithdrawnMap& withdrawn);
    std::optional<WithdrawnMap> withdrawnMap() const;
    // Bytes of file data that the kept generation holds.
    int64_t previousGenerationBytes() const;
    // Empties the generation tables and the probation state, inside the caller's transaction.
    static void clearGenerations(Database& database, Rollback& rollback);

    static constexpr uint64_t kMaxFileBytes = 64u * 1024 * 1024;
    // What a package may hold when its files go to `directory`: files up to kMaxFileBytes, half
    // of the free space there, and the zip ratio limit.
    static zip::Limits packageLimits(const std::filesystem::path& directory);

    // One file of a package as the install takes it.
    struct PackageFile {
        std::string key;
        // The entry name (see installKey).
        std::string name;
        uint64_t declaredSize = 0;
    };
    using PackageVisitor =
        std::function<Result<void, std::string>(const PackageFile& file, const zip::ContentReader& read)>;

    // The one reading of a package that both its check and its install use, so that what is
    // checked is exactly what is installed. Walks the regular files that have an install key
    // (and, with `expected`, only the expected ones); a file that comes twice refuses the package.
    // With `expected`, the MD5 digest is taken over exactly the bytes `read` hands to the visitor
    // and compared before `read` returns (a mismatch is `read`'s error, so nothing unchecked goes
    // further), an expected file that is missing refuses the package, and so do entries that are
    // not plain files or folders: links, unsafe names, folders with content (without `expected`
    // they are skipped with a warning). A file the visitor does not read is read and checked all
    // the same.
    static Result<void, std::string> readPackage(const std::filesystem::path& package, const KeysToInstall& expected,
                                                 const zip::Limits& limits, const PackageVisitor& visitor,
                                                 zip::Progress progress = {});

    // The key under which the install stores a package entry or a file map path: the row key of
    // the name (normalizedURL), or none for names the install skips: hidden files (a last
    // component starting with "."), anything below a top-level "__MACOSX" folder (the resource
    // forks macOS archivers add) and names without a key. Entry names are taken as the zip module
    // gives them ("\" made "/", a leading "./" removed).
    static std::optional<std::string> installKey(const std::string& name);

    // Installs an update package in one transaction: the deletions (paths with one leading "/"
    // removed), the package's regular files that have an install key (within `keysToInstall` when
    // given, each checked against its digest as it is read), the file map row at `fileListName`
    // and the directory rows of the installed files. Directory rows of other files stay; rows of
    // directories whose last file this package deleted go. Any failure (the package cannot be
    // read, a digest does not match, the package is beyond packageLimits, a row cannot be
    // written) rolls everything back and answers fileIO.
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
