/*
 * Keeps the installed web application's file map as a compact index, brings a server's new map in,
 * and installs the files it lacks. updateFileList downloads the map (and its signature when a
 * signing key is configured), compares it with the index on m_workQueue and stores four lists: the
 * map as the new file list, the previous list, the missing entries and the paths to delete.
 * updateMissingFiles then posts the missing list as the request body, and handleDownloadCompletion
 * checks the returned package against it before the installer writes it. Results come back on the
 * main queue, and every deferred callback first checks a liveness token. A version installed by an
 * update starts on probation; failed starts restore the previous version, and the map that was
 * taken back is not installed again.
 */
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
#include "core/bridge/ValueInjecter.h"
#include "core/update/PackageVerification.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <future>
#include <set>

namespace pp {
namespace {

namespace fs = std::filesystem;

// Pairs the error code given to the completion with the text that is only logged.
struct StepFailure {
    GeneralError error;
    std::string description;
};

// A random UUID as the name keeps downloads that run side by side in the same temporary directory
// apart; suffix is appended as given, e.g. signatureSuffix or ".zip".
fs::path temporaryName(const fs::path& directory, const std::string& suffix = {}) {
    GCharPtr uuid(g_uuid_string_random());
    return directory / (std::string(uuid.get()) + suffix);
}

// Posted after the latest or installed stamp is stored and after a failed package request, so
// observers can read the settings again.
void postChange() {
    NotificationCenter::shared().post(kIncrementalUpdateManagerDidChangeNotification);
}

// Lower-case hexadecimal SHA-256 computed by GLib; the withdrawn map is recognised by this digest
// of its exact bytes.
std::string sha256Hex(std::string_view bytes) {
    GCharPtr digest(
        g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
    return digest.get();
}

// Whether the downloaded map is the withdrawn one, or not newer than it.
bool isWithdrawn(const WithdrawnFileMap& withdrawn, std::string_view bytes) {
    // Identical bytes count first, whatever their stamp.
    if (sha256Hex(bytes) == withdrawn.digest) return true;
    // Without a withdrawn stamp, only identical bytes make a map withdrawn.
    if (!withdrawn.stamp) return false;
    // Only "ts" is needed, so repeated paths are tolerated. A map that does not parse, or has no
    // "ts", is not withdrawn. Example: withdrawn stamp 120; a map stamped 120 or 100 is withdrawn,
    // one stamped 130 is not.
    auto map = parseFileMap(bytes, DuplicatePaths::keepLast);
    return map && map->ts && *map->ts <= *withdrawn.stamp;
}

}  // namespace

IncrementalUpdateManager::IncrementalUpdateManager(Configuration configuration)
    : m_configuration(std::move(configuration)) {
    createPrivateDirectory(m_configuration.baseDirectory);
    // A missing stored version counts as a different one. The new version is stored right after
    // the removal, so the removal runs once per change of version.
    auto stored = m_configuration.settings->stringValue(settings::kVersionNumber);
    if (!stored || *stored != m_configuration.bundleVersion) {
        // Files installed for another version of the application must not shadow its own.
        m_configuration.installer->removeAllInstalledFiles();
        m_configuration.settings->setString(settings::kVersionNumber, m_configuration.bundleVersion);
    }
    // The index is read before probation starts, because restoring a version takes its stamp from
    // m_installed.
    refreshInstalledMap();
    storeInstalledTimestamp();
    startProbation();
}

void IncrementalUpdateManager::startProbation() {
    auto& installer = *m_configuration.installer;
    // No value means nothing is on probation. Otherwise it is the number of starts already counted
    // for the installed version.
    const auto starts = installer.startsOnProbation();
    if (!starts) return;
    if (*starts >= 2) {
        // Both starts so far ended before the page could fail within the time (it was quit or
        // killed): the version goes back before its page is loaded once more.
        restorePreviousVersion("did not start on the last " + std::to_string(*starts) + " starts");
        return;
    }
    // If the start cannot be counted, this run is not watched at all.
    const auto counted = installer.countStartOnProbation();
    if (!counted) return;
    m_onProbation = true;
    m_probationStart = *counted;
    log::info("The web application installed by the last update starts on probation (start {})", *counted);
    auto& center = NotificationCenter::shared();
    // The flag is cleared before confirming, so a later termination or the timer finds it false
    // and does nothing.
    m_startedObserver = center.addObserver(kWebViewDidCompleteInitialization, [this](const Notification&) {
        if (!m_onProbation) return;
        m_onProbation = false;
        if (m_configuration.installer->confirmInstalledVersion()) {
            log::info("The web application installed by the last update has started; its previous version is dropped");
        }
    });
    m_terminatedObserver = center.addObserver(kWebProcessDidTerminateNotification, [this](const Notification&) {
        probationFailed("lost its web process during start-up");
    });
    // The token makes the delayed check a no-op once the manager is gone.
    auto alive = m_liveness.watch();
    mainqueue::postAfter(m_configuration.startUpProbation, [this, alive] {
        if (!alive.alive()) return;
        probationFailed("gave no start-up signal within " + std::to_string(m_configuration.startUpProbation.count()) +
                        " ms");
    });
}

// Called by both the termination observer and the timer, and does nothing once probation has
// ended. Example: on start 1 a timeout is only logged and the page can still confirm; on start 2
// the first failure restores the previous version.
void IncrementalUpdateManager::probationFailed(const std::string& reason) {
    if (!m_onProbation) return;
    log::error("The web application installed by the last update {} (start {} on probation)", reason, m_probationStart);
    // The first failed start counts; the page may still give its signal later in this run.
    if (m_probationStart < 2) return;
    m_onProbation = false;
    // The page is told to reload only when the restore worked, so it then loads the restored
    // files.
    if (restorePreviousVersion("did not start twice in a row")) {
        NotificationCenter::shared().post(kWebApplicationShouldReloadNotification);
    }
}

// The withdrawn description is taken from the map installed now, before the restore, because
// afterwards the bytes and m_installed describe the previous version. Unreadable map bytes are
// hashed as empty text.
bool IncrementalUpdateManager::restorePreviousVersion(const std::string& reason) {
    auto& installer = *m_configuration.installer;
    const auto bytes = installer.installedFileMapBytes().value_or("");
    WithdrawnFileMap withdrawn{sha256Hex(bytes), m_installed ? m_installed->stamp() : std::nullopt};
    if (!installer.restorePreviousVersion(withdrawn)) {
        log::error("The previous version of the web application could not be restored");
        return false;
    }
    log::error(
        "The web application installed by the last update (map {}) {}; its previous version is restored and "
        "that map is not installed again",
        withdrawn.stamp ? std::to_string(*withdrawn.stamp) : std::string("without stamp"), reason);
    // The next comparison and the stored stamp must follow the restored version.
    refreshInstalledMap();
    storeInstalledTimestamp();
    return true;
}

IncrementalUpdateManager::~IncrementalUpdateManager() {
    // Only the package download is cancelled here; the other pending callbacks hold liveness
    // tokens and stop on their own.
    if (m_currentDownload) m_currentDownload->cancel();
}

// Either the current file list is renamed to the previous one, or, where none is stored yet (e.g.
// the map shipped with the application is in use), the previous list is written from the index.
// The downloaded map is adopted as the file list, with mapFlushed reporting whether its own flush
// worked, and the two derived lists are written. If replaced is given, it receives the descriptors
// of the files this batch replaced.
Result<void, std::string> IncrementalUpdateManager::storeFileLists(
    const fs::path& baseDirectory, const fs::path& downloadedMap, const FileMapIndex& installed,
    const FileMapDifference& changes, std::function<bool()> mapFlushed, std::vector<FileDescriptor>* replaced) {
    // Written together: one flush for each file and one for the folder.
    DurableFileBatch batch(baseDirectory);
    // With an error code, exists does not throw; an error counts as no list, so the previous list
    // is written from the index.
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

// Three things run at once: flushing the downloaded map, checking its signature and comparing it
// with the installed map. Errors are reported in this order: signature, then the map itself, then
// no installed map. compared runs before the lists are stored.
Result<FileMapDifference, std::string> IncrementalUpdateManager::recordFileMap(
    const fs::path& baseDirectory, const fs::path& downloadedMap, const FileMapIndex* installed,
    const std::function<void(const FileMapDifference&)>& compared, std::vector<FileDescriptor>* replaced,
    const std::function<Result<void, std::string>()>& authenticate) {
    // Opened here, so that the flush does not depend on the name, which storing changes. The
    // future waits for the flush when it goes out of scope, whatever happens below.
    auto flushing =
        std::async(std::launch::async, [file = FileDescriptor(::open(downloadedMap.c_str(), O_RDONLY | O_CLOEXEC))] {
            // On failure, storing flushes the file itself and reports what goes wrong.
            return file.valid() && ::fdatasync(file.get()) == 0;
        });
    // The signature is checked on a thread of its own while the map is compared; the answer
    // waits for both.
    std::future<Result<void, std::string>> authenticated;
    if (authenticate) authenticated = std::async(std::launch::async, authenticate);
    // With no installed map the comparison still runs against an empty index (every entry then
    // counts as missing), so a broken map is reported as such before the missing-list error.
    static const FileMapIndex kNothingInstalled;
    auto changes = differenceFromFile(downloadedMap, installed ? *installed : kNothingInstalled);
    // Waits for the signature thread; a refused signature is reported even where the map could not
    // be read either.
    if (authenticated.valid()) PP_TRY(authenticated.get());
    if (!changes) return fail(changes.error());
    if (!installed) return fail(std::string("Bundle filelist missing"));
    // Runs on the work queue, before anything is stored.
    compared(changes.value());
    // The lists are made and written while the map's flush may still run; storing waits for it
    // and flushes the lists before anything is put in place.
    PP_TRY(storeFileLists(
        baseDirectory, downloadedMap, *installed, changes.value(), [&flushing] { return flushing.get(); }, replaced));
    return changes;
}

// Tries the installed map, then the one shipped with the application; a map that cannot be read is
// treated as absent, so the shipped one is used instead.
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

// Held through a shared pointer to const, so work-queue tasks that captured the previous index
// keep it valid after it is replaced here. When neither map can be read, m_installed stays null.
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

// The setting is removed when there is no index or the index has no stamp, so it never holds a
// stale value.
void IncrementalUpdateManager::storeInstalledTimestamp() {
    if (m_installed && m_installed->stamp()) {
        m_configuration.settings->setInteger(settings::kCurrentTimeStamp, *m_installed->stamp());
    } else {
        m_configuration.settings->remove(settings::kCurrentTimeStamp);
    }
    postChange();
}

// Both files are read whole; any failure becomes a text that recordFileMap reports unchanged.
Result<void, std::string> IncrementalUpdateManager::verifyFileMapSignature(const fs::path& map,
                                                                           const fs::path& signature,
                                                                           const PublicKey& key) {
    auto bytes = readFile(map);
    if (!bytes) return fail(std::string("the file map cannot be read"));
    auto text = readFile(signature);
    if (!text) return fail(std::string("the file map's signature cannot be read"));
    auto verified = verifySignature(*bytes, *text, key);
    if (!verified) return fail("the file map's signature is refused: " + std::string(describe(verified.error())));
    return {};
}

void IncrementalUpdateManager::updateFileList(const std::string& url, FileListCompletion completion) {
    // The download goes to a fresh name, so an earlier download that is still running is not
    // overwritten.
    const fs::path downloaded = temporaryName(m_configuration.temporaryDirectory);
    auto alive = m_liveness.watch();
    // Without a signing key, the map alone is fetched and no signature is checked.
    if (!m_configuration.contentSigningKey) {
        m_configuration.transfer->downloadFile(
            url, downloaded, std::nullopt, std::nullopt, nullptr,
            [this, alive, downloaded, completion = std::move(completion)](std::optional<GeneralError> error) {
                if (!alive.alive()) return;
                if (error) {
                    completion(0, 0, error);
                    return;
                }
                recordDownloadedMap(downloaded, std::nullopt, completion);
            });
        return;
    }
    // The map and its signature are fetched side by side; the check goes on when both are in.
    struct Pair {
        // The join lambda is copied into both download callbacks, so the count and the errors live
        // in the shared Pair; whichever download finishes second goes on.
        int pending = 2;
        std::optional<GeneralError> mapError, signatureError;
    };
    auto pair = std::make_shared<Pair>();
    const fs::path signature = temporaryName(m_configuration.temporaryDirectory, signatureSuffix);
    auto joined = [this, alive, pair, downloaded, signature, completion = std::move(completion)] {
        // Both callbacks decrement, so the second one to arrive proceeds; a dead manager stops
        // both.
        if (!alive.alive() || --pair->pending > 0) return;
        std::error_code ignored;
        // Neither file reaches recordDownloadedMap, which would otherwise remove them, so they are
        // removed here. A map error is reported before a signature error.
        if (pair->mapError || pair->signatureError) {
            if (!pair->mapError) log::error("Error during filelist update: the file map's signature cannot be fetched");
            fs::remove(downloaded, ignored);
            fs::remove(signature, ignored);
            completion(0, 0, pair->mapError ? pair->mapError : pair->signatureError);
            return;
        }
        recordDownloadedMap(downloaded, signature, completion);
    };
    m_configuration.transfer->downloadFile(url, downloaded, std::nullopt, std::nullopt, nullptr,
                                           [pair, joined](std::optional<GeneralError> error) {
                                               pair->mapError = error;
                                               joined();
                                           });
    m_configuration.transfer->downloadFile(url + signatureSuffix, signature, std::nullopt, std::nullopt, nullptr,
                                           [pair, joined](std::optional<GeneralError> error) {
                                               pair->signatureError = error;
                                               joined();
                                           });
}

// Key, installed index and withdrawn map are captured when called, so the work-queue task uses one
// consistent view even if the manager refreshes its index meanwhile.
void IncrementalUpdateManager::recordDownloadedMap(const fs::path& downloaded, std::optional<fs::path> signature,
                                                   const FileListCompletion& completion) {
    auto alive = m_liveness.watch();
    // The installed map was decoded when it was installed; only the new one is read now.
    m_workQueue.async([this, alive, downloaded, signature, key = m_configuration.contentSigningKey,
                       installed = m_installed, withdrawn = m_configuration.installer->withdrawnFileMap(), completion] {
        std::vector<FileDescriptor> replaced;
        auto outcome = [&]() -> Result<std::pair<int64_t, int64_t>, StepFailure> {
            // A map whose signature does not hold is neither reported nor stored.
            std::function<Result<void, std::string>()> authenticate;
            // Authentication happens only when both a signature file and a key exist.
            if (signature && key) {
                authenticate = [&downloaded, &signature, &key] {
                    return verifyFileMapSignature(downloaded, *signature, *key);
                };
            }
            // The version that was taken back is not offered again: nothing is missing until the
            // server has another map.
            if (withdrawn && installed) {
                auto bytes = readFile(downloaded);
                if (bytes && isWithdrawn(*withdrawn, *bytes)) {
                    // A withdrawn map is still authenticated before anything is stored.
                    if (authenticate) {
                        if (auto verified = authenticate(); !verified) {
                            return fail(StepFailure{GeneralError::io, verified.error()});
                        }
                    }
                    log::warning(
                        "The server's file map is the one taken back after failed starts; nothing is installed");
                    FileMapDifference nothing;
                    // Example: installed stamp 100; the latest stamp becomes 100 and the
                    // completion gets (100, 0). The map is still stored as the file list, which is
                    // how updateMissingFiles recognises it later.
                    nothing.missing.ts = installed->stamp().value_or(0);
                    nothing.missing.files.emplace();
                    if (auto stored = storeFileLists(m_configuration.baseDirectory, downloaded, *installed, nothing);
                        !stored) {
                        return fail(StepFailure{GeneralError::io, stored.error()});
                    }
                    m_configuration.settings->setInteger(settings::kLatestTimeStamp, nothing.missing.stampOrZero());
                    postChange();
                    return std::make_pair(nothing.missing.stampOrZero(), int64_t{0});
                }
            }
            // Read and compared in one pass; a map that cannot be read is refused first.
            auto recorded = recordFileMap(
                m_configuration.baseDirectory, downloaded, installed.get(),
                [this](const FileMapDifference& changes) {
                    m_configuration.settings->setInteger(settings::kLatestTimeStamp, changes.missing.stampOrZero());
                    postChange();
                },
                &replaced, authenticate);
            if (!recorded) {
                // A map that names a file twice cannot say which version is meant.
                const bool duplicate = recorded.error().find("listed twice") != std::string::npos;
                return fail(StepFailure{duplicate ? GeneralError::inputInvalid : GeneralError::io, recorded.error()});
            }
            return std::make_pair(recorded->missing.stampOrZero(), recorded->missingSize);
        }();
        std::error_code ignored;
        // Removal errors are ignored; the temporary files are removed whatever the outcome.
        fs::remove(downloaded, ignored);
        if (signature) fs::remove(*signature, ignored);
        if (!outcome) log::error("Error during filelist update: {}", outcome.error().description);
        // The completion gets the new map's stamp (0 when absent) and the sum of the missing
        // entries' sizes, or zeros and the error.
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
}

// Every end of a missing-files request passes here, so the busy flag is cleared before the
// completion runs, and the completion may start another request.
void IncrementalUpdateManager::finishMissingFiles(const Completion& completion, std::optional<GeneralError> result) {
    m_isRequesting = false;
    completion(result);
}

void IncrementalUpdateManager::updateMissingFiles(const std::string& url, Progress downloadProgress,
                                                  Progress installProgress, Completion completion) {
    // A second request is refused asynchronously, so its completion never runs inside this call;
    // the running request goes on.
    if (m_isRequesting) {
        log::error("Unknown error when updating missing files: an update is already running");
        mainqueue::post([completion = std::move(completion)] { completion(GeneralError::defaultError); });
        return;
    }
    m_isRequesting = true;
    // Reset per request; a cancel during preparation is seen at the check before the download.
    m_isCancelled = false;
    auto alive = m_liveness.watch();
    m_workQueue.async([this, alive, url, downloadProgress = std::move(downloadProgress),
                       installProgress = std::move(installProgress), completion = std::move(completion),
                       withdrawn = m_configuration.installer->withdrawnFileMap()] {
        // Reads the list and keeps a copy of the request.
        auto prepared = [&]() -> Result<std::pair<std::string, FileMap>, std::string> {
            auto body = readFile(fileIn(missingFilesListName));
            if (!body) return fail("cannot read " + missingFilesListName);
            auto list = parseFileMap(*body, DuplicatePaths::reject);
            if (!list) return fail(list.error());
            // Files listed for the map that was taken back are not fetched again.
            if (withdrawn && !list->entries().empty()) {
                auto map = readFile(fileIn(fileListName));
                if (map && sha256Hex(*map) == withdrawn->digest) {
                    log::warning(
                        "The missing files belong to the file map taken back after failed starts; "
                        "nothing is installed");
                    list->files.emplace();
                }
            }
            // Request data is written only when there is something to fetch.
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
            // An empty list, including one emptied for the withdrawn map, finishes successfully
            // without any download.
            if (list.entries().empty()) {
                finishMissingFiles(completion, std::nullopt);
                return;
            }
            const fs::path package = temporaryName(m_configuration.temporaryDirectory, ".zip");
            if (m_isCancelled) {
                handleDownloadCompletion(GeneralError::httpCancelled, package, {}, installProgress, completion);
                return;
            }
            // The request body is the missing list's JSON exactly as read from the file.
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

// If no download is running yet, only the flag is set, and the request checks it before
// downloading or once the package arrives.
void IncrementalUpdateManager::cancel() {
    m_isCancelled = true;
    if (m_currentDownload) m_currentDownload->cancel();
}

void IncrementalUpdateManager::handleDownloadCompletion(std::optional<GeneralError> error, const fs::path& package,
                                                        std::vector<FileMapEntry> expected, Progress installProgress,
                                                        Completion completion) {
    // Cleared first, so a later cancel does not touch a finished transfer.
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
        // Reads the delete list and the file list and verifies the package against the expected
        // entries; the first failure ends the step.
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
                // Both kinds of failure reach the completion as I/O; only the log tells them
                // apart.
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
            // The installer gets the package, the paths to delete, the new file list's bytes under
            // fileListName and the digest of each file to install.
            m_configuration.installer->install(
                package, installProgress, fileListName, ready->filesToDelete, ready->fileMapData, ready->keysToInstall,
                [this, alive, package, completion](std::optional<GeneralError> installError) {
                    if (!alive.alive()) return;
                    if (installError)
                        log::error("The update package could not be installed: {}", caseName(*installError));
                    // The next check compares with what is installed now; a failed install
                    // changed nothing.
                    if (!installError) refreshInstalledMap();
                    // After installSettleDelay the stamp is stored from the index (unchanged if
                    // the install failed), the package is removed and the request ends.
                    mainqueue::postAfter(m_configuration.installSettleDelay, [this, alive, package, completion,
                                                                              installError] {
                        if (!alive.alive()) return;
                        storeInstalledTimestamp();
                        std::error_code ignored;
                        fs::remove(package, ignored);
                        // Any install error reaches the completion as I/O.
                        finishMissingFiles(completion, installError ? std::optional(GeneralError::io) : std::nullopt);
                    });
                });
        });
    });
}

}  // namespace pp
