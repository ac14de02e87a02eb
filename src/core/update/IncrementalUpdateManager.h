#pragma once

// Brings the web application's files up to date: downloads the server's file map, compares it by
// MD5 with the installed one, writes the list of missing files and of files to delete, and later
// downloads the missing files as one zip package, checks it against the map and has it
// installed into the updated bundle storage, which then shadows the shipped files.
//
// Files in "Update Storage": "ovk-filemap.json" (newest downloaded map), "previous-ovk-filemap.json",
// "missingFilesList.json", "filesToDelete.plist", "requestData.json" (copy of the last request).
// Settings: "kVEQLatestTimeStampKey", "li", "VQVersionNumber". Notification
// "VQIncrementalUpdateManagerDidChangeNotification" after either time stamp may have changed.
//
// Threads: main thread only. File work runs on a work queue of its own; every completion and
// progress report arrives on the main queue.

#include "base/FileDescriptor.h"
#include "base/Liveness.h"
#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "core/common/GeneralError.h"
#include "core/selfupdate/SignatureVerifier.h"
#include "core/transfer/FileTransfer.h"
#include "core/update/FileMap.h"
#include "core/update/PackageInstaller.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pp {

class DeviceStorageManager;

// Info.json key of the vendor's content-signing public key (Base64 of 32 bytes, Ed25519).
inline constexpr const char* kContentSigningKeyInfoKey = "ContentSigningKey";

inline constexpr const char* kIncrementalUpdateManagerDidChangeNotification =
    "VQIncrementalUpdateManagerDidChangeNotification";
// Posted by the web view when its web process ended (crashed or was killed).
inline constexpr const char* kWebProcessDidTerminateNotification = "PassepartoutWebProcessDidTerminate";
// Posted when the web application's files changed under the running page, which must load again.
inline constexpr const char* kWebApplicationShouldReloadNotification = "PassepartoutWebApplicationShouldReload";

class IncrementalUpdateManager {
public:
    struct Configuration {
        // The "Update Storage" directory under Application Support.
        std::filesystem::path baseDirectory;
        // The private temporary directory.
        std::filesystem::path temporaryDirectory;
        DeviceStorageManager* settings = nullptr;
        // "CFBundleShortVersionString" of the application bundle.
        std::string bundleVersion;
        std::shared_ptr<PackageInstaller> installer;
        FileTransfer* transfer = nullptr;
        // How long after an install the installed stamp is recorded and the update completes.
        std::chrono::milliseconds installSettleDelay{3000};
        // The vendor's content-signing key (Info.json "ContentSigningKey"). With it, a file map
        // counts only with a valid detached Ed25519 signature over its bytes, fetched from the
        // map's address with ".sig" appended; without it, maps are taken as they come.
        std::optional<PublicKey> contentSigningKey;
        // After an install the next start runs on probation: the page must give its start-up
        // signal (the "webViewDidInit" call) within this time, and its web process must not end
        // before it. On the second failed start in a row the previous version is restored.
        std::chrono::milliseconds startUpProbation{60000};
    };

    // Appended to a file map's address for its detached signature.
    static inline const std::string signatureSuffix = ".sig";

    static inline const std::string fileListName = "ovk-filemap.json";
    static inline const std::string previousFileListName = "previous-ovk-filemap.json";
    static inline const std::string filesToDeleteListName = "filesToDelete.plist";
    static inline const std::string missingFilesListName = "missingFilesList.json";
    static inline const std::string requestDataName = "requestData.json";

    // Runs the version check: a changed (or unknown) application version empties the updated
    // bundle, so the shipped files are served again.
    explicit IncrementalUpdateManager(Configuration configuration);
    ~IncrementalUpdateManager();
    IncrementalUpdateManager(const IncrementalUpdateManager&) = delete;
    IncrementalUpdateManager& operator=(const IncrementalUpdateManager&) = delete;

    using FileListCompletion = std::function<void(int64_t timestamp, int64_t size, std::optional<GeneralError>)>;
    using Completion = std::function<void(std::optional<GeneralError>)>;
    using Progress = std::function<void(double)>;

    // Fetches the file map at `url` and records what is missing; answers the map's stamp and the
    // bytes missing. A map that lists a path twice is refused with inputInvalid. With a
    // content-signing key the signature is fetched at the same time; when it cannot be fetched the
    // transfer's error is answered, when it does not match the map io, and nothing is recorded.
    void updateFileList(const std::string& url, FileListCompletion completion);

    // Fetches the missing files from `url` as one package and installs it. Success only when the
    // package matched the map and was installed; a second call while one runs is refused with
    // defaultError; a cancelled update completes with httpCancelled.
    void updateMissingFiles(const std::string& url, Progress downloadProgress, Progress installProgress,
                            Completion completion);

    // Cancels the package download in flight, if any.
    void cancel();

    // The installed file map: the updated bundle's, else the shipped one; none (logged) when
    // neither can be read.
    std::optional<FileMap> currentFilemap() const;

    // "li" = the stamp of the installed map (removed when absent); posts the notification.
    void storeInstalledTimestamp();

    // The files of a check, in `baseDirectory`: the downloaded map becomes "ovk-filemap.json"
    // (the one before it "previous-ovk-filemap.json", or the installed map when there was none),
    // and the missing list and the paths to delete are written. All of them are on the disk
    // when this answers; each file is either its old or its new content at any time. Where the
    // downloaded map is being flushed elsewhere, `mapFlushed` waits for that flush and tells
    // whether it succeeded; the map is then not flushed a second time. With `replaced`, the files
    // that were replaced stay open in it, so that the caller frees their space after answering.
    static Result<void, std::string> storeFileLists(const std::filesystem::path& baseDirectory,
                                                    const std::filesystem::path& downloadedMap,
                                                    const FileMapIndex& installed, const FileMapDifference& changes,
                                                    std::function<bool()> mapFlushed = {},
                                                    std::vector<FileDescriptor>* replaced = nullptr);

    // One check's work on a downloaded map: reads it and compares it with the installed map (none
    // when nothing is installed, which fails once the map was read), calls `compared` with the
    // difference, then stores the files (storeFileLists). The downloaded map's data starts going
    // to the disk on another thread before the comparison, so storing waits mostly for the two
    // lists made from the comparison. Nothing is less durable: every file is flushed before it is
    // put in place, the map once, by that thread.
    // With `authenticate` (the map's signature check) that check runs beside the comparison, and
    // nothing is reported or stored unless it succeeds.
    static Result<FileMapDifference, std::string> recordFileMap(
        const std::filesystem::path& baseDirectory, const std::filesystem::path& downloadedMap,
        const FileMapIndex* installed, const std::function<void(const FileMapDifference&)>& compared,
        std::vector<FileDescriptor>* replaced = nullptr,
        const std::function<Result<void, std::string>()>& authenticate = {});

    bool isRequesting() const { return m_isRequesting; }
    bool isOnProbation() const { return m_onProbation; }
    const std::filesystem::path& baseDirectory() const { return m_configuration.baseDirectory; }

    // Checks the detached signature (Base64 of 64 bytes, blanks around it ignored) of the map in
    // `map`, read from `signature`. Any thread.
    static Result<void, std::string> verifyFileMapSignature(const std::filesystem::path& map,
                                                            const std::filesystem::path& signature,
                                                            const PublicKey& key);

private:
    void recordDownloadedMap(const std::filesystem::path& downloaded, std::optional<std::filesystem::path> signature,
                             const FileListCompletion& completion);
    std::filesystem::path fileIn(const std::string& name) const { return m_configuration.baseDirectory / name; }
    void handleDownloadCompletion(std::optional<GeneralError> error, const std::filesystem::path& package,
                                  std::vector<FileMapEntry> expected, Progress installProgress, Completion completion);
    void finishMissingFiles(const Completion& completion, std::optional<GeneralError> result);
    // Decodes the installed map once for the checks that follow: at start and after each install,
    // the only times it changes.
    void refreshInstalledMap();
    // Probation of a newly installed version: counts this start and watches for the page's
    // start-up signal, the end of its web process and the time limit.
    void startProbation();
    void probationFailed(const std::string& reason);
    // Takes the installed version back; true when the previous one is in place again.
    bool restorePreviousVersion(const std::string& reason);

    Configuration m_configuration;
    bool m_isCancelled = false;
    bool m_isRequesting = false;
    std::shared_ptr<TransferRequest> m_currentDownload;
    // The installed map, none when neither bundle has one; shared read-only with the work queue.
    std::shared_ptr<const FileMapIndex> m_installed;
    bool m_onProbation = false;
    int64_t m_probationStart = 0;
    NotificationCenter::Token m_startedObserver;
    NotificationCenter::Token m_terminatedObserver;
    Liveness m_liveness;
    SerialQueue m_workQueue{"IncrementalUpdateManager"};
};

}  // namespace pp
