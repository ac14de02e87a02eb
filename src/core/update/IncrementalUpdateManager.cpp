#include "core/update/IncrementalUpdateManager.h"

#include "base/Bundle.h"
#include "base/DurableFileBatch.h"
#include "base/FileDescriptor.h"
#include "base/FileRead.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/NotificationCenter.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "base/Try.h"
#include "core/update/PackageVerification.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <future>
#include <set>

namespace pp {
namespace {

namespace fs = std::filesystem;

struct StepFailure {
    GeneralError error;
    std::string description;
};

fs::path temporaryName(const fs::path& directory, const std::string& suffix = {}) {
    GCharPtr uuid(g_uuid_string_random());
    return directory / (std::string(uuid.get()) + suffix);
}

void postChange() {
    NotificationCenter::shared().post(kIncrementalUpdateManagerDidChangeNotification);
}

}  // namespace

IncrementalUpdateManager::IncrementalUpdateManager(Configuration configuration)
    : m_configuration(std::move(configuration)) {
    createPrivateDirectory(m_configuration.baseDirectory);
    auto stored = m_configuration.settings->stringValue(settings::kVersionNumber);
    if (!stored || *stored != m_configuration.bundleVersion) {
        // Files installed for another version of the application must not shadow its own.
        m_configuration.installer->removeAllInstalledFiles();
        m_configuration.settings->setString(settings::kVersionNumber, m_configuration.bundleVersion);
    }
    refreshInstalledMap();
    storeInstalledTimestamp();
}

IncrementalUpdateManager::~IncrementalUpdateManager() {
    if (m_currentDownload) m_currentDownload->cancel();
}

Result<void, std::string> IncrementalUpdateManager::storeFileLists(
    const fs::path& baseDirectory, const fs::path& downloadedMap, const FileMapIndex& installed,
    const FileMapDifference& changes, std::function<bool()> mapFlushed, std::vector<FileDescriptor>* replaced) {
    // Written together: one flush for each file and one for the folder.
    DurableFileBatch batch(baseDirectory);
    std::error_code error;
    if (fs::exists(baseDirectory / fileListName, error)) {
        batch.renameFirst(fileListName, previousFileListName);
    } else {
        PP_TRY(batch.write(previousFileListName, encodeFileMap(installed.map())));
    }
    PP_TRY(batch.adopt(fileListName, downloadedMap, std::move(mapFlushed)));
    PP_TRY(batch.write(missingFilesListName, encodeFileMap(changes.missing)));
    PP_TRY(batch.write(filesToDeleteListName, encodeStringArrayPropertyList(changes.pathsToDelete)));
    PP_TRY(batch.commit());
    if (replaced) *replaced = batch.takeReplacedFiles();
    return {};
}

Result<FileMapDifference, std::string> IncrementalUpdateManager::recordFileMap(
    const fs::path& baseDirectory, const fs::path& downloadedMap, const FileMapIndex* installed,
    const std::function<void(const FileMapDifference&)>& compared, std::vector<FileDescriptor>* replaced) {
    // Opened here, so that the flush does not depend on the name, which storing changes. The
    // future waits for the flush when it goes out of scope, whatever happens below.
    auto flushing =
        std::async(std::launch::async, [file = FileDescriptor(::open(downloadedMap.c_str(), O_RDONLY | O_CLOEXEC))] {
            // On failure, storing flushes the file itself and reports what goes wrong.
            return file.valid() && ::fdatasync(file.get()) == 0;
        });
    static const FileMapIndex kNothingInstalled;
    auto changes = differenceFromFile(downloadedMap, installed ? *installed : kNothingInstalled);
    if (!changes) return fail(changes.error());
    if (!installed) return fail(std::string("Bundle filelist missing"));
    compared(changes.value());
    // The lists are made and written while the map's flush may still run; storing waits for it
    // and flushes the lists before anything is put in place.
    PP_TRY(storeFileLists(
        baseDirectory, downloadedMap, *installed, changes.value(), [&flushing] { return flushing.get(); }, replaced));
    return changes;
}

std::optional<FileMap> IncrementalUpdateManager::currentFilemap() const {
    // An installed map is used as it stands; a repeated path counts once.
    auto decode = [](const std::optional<std::string>& bytes) -> std::optional<FileMap> {
        if (!bytes) return std::nullopt;
        auto map = parseFileMap(*bytes, DuplicatePaths::keepLast);
        if (!map) return std::nullopt;
        return std::move(map).value();
    };
    if (auto map = decode(m_configuration.installer->installedFileMapBytes())) return map;
    if (auto map = decode(m_configuration.installer->shippedFileMapBytes())) return map;
    log::error("Bundle filelist missing");
    return std::nullopt;
}

void IncrementalUpdateManager::refreshInstalledMap() {
    // Read straight into the compact index that is kept between checks.
    auto index = [](const std::optional<std::string>& bytes) -> std::shared_ptr<const FileMapIndex> {
        if (!bytes) return nullptr;
        auto read = FileMapIndex::fromJson(*bytes);
        if (!read) return nullptr;
        return std::make_shared<const FileMapIndex>(std::move(read).value());
    };
    m_installed = index(m_configuration.installer->installedFileMapBytes());
    if (!m_installed) m_installed = index(m_configuration.installer->shippedFileMapBytes());
    if (!m_installed) log::error("Bundle filelist missing");
}

void IncrementalUpdateManager::storeInstalledTimestamp() {
    if (m_installed && m_installed->stamp()) {
        m_configuration.settings->setInteger(settings::kCurrentTimeStamp, *m_installed->stamp());
    } else {
        m_configuration.settings->remove(settings::kCurrentTimeStamp);
    }
    postChange();
}

void IncrementalUpdateManager::updateFileList(const std::string& url, FileListCompletion completion) {
    const fs::path downloaded = temporaryName(m_configuration.temporaryDirectory);
    auto alive = m_liveness.watch();
    m_configuration.transfer->downloadFile(
        url, downloaded, std::nullopt, std::nullopt, nullptr,
        [this, alive, downloaded, completion = std::move(completion)](std::optional<GeneralError> error) {
            if (!alive.alive()) return;
            if (error) {
                completion(0, 0, error);
                return;
            }
            // The installed map was decoded when it was installed; only the new one is read now.
            m_workQueue.async([this, alive, downloaded, installed = m_installed, completion] {
                std::vector<FileDescriptor> replaced;
                auto outcome = [&]() -> Result<std::pair<int64_t, int64_t>, StepFailure> {
                    // Read and compared in one pass; a map that cannot be read is refused first.
                    auto recorded = recordFileMap(
                        m_configuration.baseDirectory, downloaded, installed.get(),
                        [this](const FileMapDifference& changes) {
                            m_configuration.settings->setInteger(settings::kLatestTimeStamp,
                                                                 changes.missing.stampOrZero());
                            postChange();
                        },
                        &replaced);
                    if (!recorded) {
                        // A map that names a file twice cannot say which version is meant.
                        const bool duplicate = recorded.error().find("listed twice") != std::string::npos;
                        return fail(
                            StepFailure{duplicate ? GeneralError::inputInvalid : GeneralError::io, recorded.error()});
                    }
                    return std::make_pair(recorded->missing.stampOrZero(), recorded->missingSize);
                }();
                std::error_code ignored;
                fs::remove(downloaded, ignored);
                if (!outcome) log::error("Error during filelist update: {}", outcome.error().description);
                mainqueue::post([alive, outcome = std::move(outcome), completion] {
                    if (!alive.alive()) return;
                    if (outcome) {
                        completion(outcome->first, outcome->second, std::nullopt);
                    } else {
                        completion(0, 0, outcome.error().error);
                    }
                });
                // The replaced maps' space is freed once the page has its answer.
                replaced.clear();
            });
        });
}

void IncrementalUpdateManager::finishMissingFiles(const Completion& completion, std::optional<GeneralError> result) {
    m_isRequesting = false;
    completion(result);
}

void IncrementalUpdateManager::updateMissingFiles(const std::string& url, Progress downloadProgress,
                                                  Progress installProgress, Completion completion) {
    if (m_isRequesting) {
        log::error("Unknown error when updating missing files: an update is already running");
        mainqueue::post([completion = std::move(completion)] { completion(GeneralError::defaultError); });
        return;
    }
    m_isRequesting = true;
    m_isCancelled = false;
    auto alive = m_liveness.watch();
    m_workQueue.async([this, alive, url, downloadProgress = std::move(downloadProgress),
                       installProgress = std::move(installProgress), completion = std::move(completion)] {
        // Reads the list and keeps a copy of the request.
        auto prepared = [&]() -> Result<std::pair<std::string, FileMap>, std::string> {
            auto body = readFile(fileIn(missingFilesListName));
            if (!body) return fail("cannot read " + missingFilesListName);
            auto list = parseFileMap(*body, DuplicatePaths::reject);
            if (!list) return fail(list.error());
            if (!list->entries().empty() && !writeFileAtomically(fileIn(requestDataName), *body)) {
                return fail("cannot write " + requestDataName);
            }
            return std::make_pair(std::move(*body), std::move(list).value());
        }();
        mainqueue::post([this, alive, url, prepared = std::move(prepared), downloadProgress, installProgress,
                         completion] {
            if (!alive.alive()) return;
            if (!prepared) {
                log::error("Unknown error when updating missing files: {}", prepared.error());
                finishMissingFiles(completion, GeneralError::io);
                return;
            }
            const auto& [body, list] = prepared.value();
            if (list.entries().empty()) {
                finishMissingFiles(completion, std::nullopt);
                return;
            }
            const fs::path package = temporaryName(m_configuration.temporaryDirectory, ".zip");
            if (m_isCancelled) {
                handleDownloadCompletion(GeneralError::httpCancelled, package, {}, installProgress, completion);
                return;
            }
            HeaderFields headers{{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}};
            m_currentDownload = m_configuration.transfer->downloadFile(
                url, package, headers, body, downloadProgress,
                [this, alive, package, expected = list.entries(), installProgress,
                 completion](std::optional<GeneralError> error) mutable {
                    if (!alive.alive()) return;
                    handleDownloadCompletion(error, package, std::move(expected), installProgress, completion);
                });
        });
    });
}

void IncrementalUpdateManager::cancel() {
    m_isCancelled = true;
    if (m_currentDownload) m_currentDownload->cancel();
}

void IncrementalUpdateManager::handleDownloadCompletion(std::optional<GeneralError> error, const fs::path& package,
                                                        std::vector<FileMapEntry> expected, Progress installProgress,
                                                        Completion completion) {
    m_currentDownload.reset();
    if (error || m_isCancelled) {
        // A package that arrived after the cancellation is not installed either.
        const GeneralError reported = error.value_or(GeneralError::httpCancelled);
        log::error("Error during update request: {}", caseName(reported));
        postChange();
        std::error_code ignored;
        fs::remove(package, ignored);
        finishMissingFiles(completion, reported);
        return;
    }
    auto alive = m_liveness.watch();
    m_workQueue.async([this, alive, package, expected = std::move(expected), installProgress, completion] {
        struct Ready {
            std::vector<std::string> filesToDelete;
            std::string fileMapData;
            // The files to install, each with the digest the install checks as it writes it.
            UpdatedBundleStorage::PackageDigests keysToInstall;
        };
        auto ready = [&]() -> Result<Ready, StepFailure> {
            auto plist = readFile(fileIn(filesToDeleteListName));
            if (!plist) return fail(StepFailure{GeneralError::io, "cannot read " + filesToDeleteListName});
            auto filesToDelete = parseStringArrayPropertyList(*plist);
            if (!filesToDelete) return fail(StepFailure{GeneralError::io, filesToDelete.error()});
            auto fileMapData = readFile(fileIn(fileListName));
            if (!fileMapData) return fail(StepFailure{GeneralError::io, "cannot read " + fileListName});
            // Nothing of a package that does not match the map is installed.
            auto verified = verifyPackage(package, expected);
            if (!verified) return fail(StepFailure{GeneralError::inputInvalid, verified.error()});
            return Ready{std::move(filesToDelete).value(), std::move(*fileMapData), std::move(verified).value()};
        }();
        mainqueue::post([this, alive, package, ready = std::move(ready), installProgress, completion] {
            if (!alive.alive()) return;
            if (!ready) {
                if (ready.error().error == GeneralError::inputInvalid) {
                    log::error("Error during update request: the package was refused: {}", ready.error().description);
                } else {
                    log::error("Unknown error when updating missing files: {}", ready.error().description);
                }
                std::error_code ignored;
                fs::remove(package, ignored);
                finishMissingFiles(completion, GeneralError::io);
                return;
            }
            m_configuration.installer->install(
                package, installProgress, fileListName, ready->filesToDelete, ready->fileMapData, ready->keysToInstall,
                [this, alive, package, completion](std::optional<GeneralError> installError) {
                    if (!alive.alive()) return;
                    if (installError)
                        log::error("The update package could not be installed: {}", caseName(*installError));
                    // The next check compares with what is installed now; a failed install
                    // changed nothing.
                    if (!installError) refreshInstalledMap();
                    mainqueue::postAfter(m_configuration.installSettleDelay, [this, alive, package, completion,
                                                                              installError] {
                        if (!alive.alive()) return;
                        storeInstalledTimestamp();
                        std::error_code ignored;
                        fs::remove(package, ignored);
                        finishMissingFiles(completion, installError ? std::optional(GeneralError::io) : std::nullopt);
                    });
                });
        });
    });
}

}  // namespace pp
