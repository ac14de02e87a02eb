/*
 * Carries a self-update from one check to its end. It reads the feed address, fetches and parses
 * the appcast, picks the newest item above the running version and offers it through the
 * configured UI. It then downloads the package, verifies its length and signature, and replaces
 * the running AppImage or hands the package to PackageKit, falling back to opening it for a
 * software installer. Failures and ends along this chain go through finish, which clears
 * m_checking, reports to the UI and may start a user check that waited for the start-up one. setup
 * must run first, and every asynchronous callback checks a liveness watch before touching the
 * manager.
 */
#include "core/selfupdate/SelfUpdateManager.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "core/bridge/ValueInjecter.h"
#include "core/common/MenuNotifications.h"
#include "core/selfupdate/SignatureVerifier.h"
#include "core/selfupdate/VersionComparator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pp {
namespace {

// Release notes fetched by address are capped at 1 MiB; a larger answer fails that fetch, and the
// offer goes ahead without notes.
constexpr size_t kMaximumReleaseNotesSize = 1024 * 1024;

using MappedFilePtr = CPtr<GMappedFile, g_mapped_file_unref>;

// Build numbers decide when both the item and the running bundle have one: item version 120
// against build 118 is newer, whatever the short versions say. Otherwise the item's short version
// is compared with the running short version, or the item's version when it has no short version.
bool isNewer(const AppcastItem& item, const std::string& runningShortVersion, const std::string& runningBuildNumber) {
    if (!item.version.empty() && !runningBuildNumber.empty()) {
        return compareVersions(item.version, runningBuildNumber) == VersionOrder::newer;
    }
    const std::string& candidate = item.shortVersion.empty() ? item.version : item.shortVersion;
    return compareVersions(candidate, runningShortVersion) == VersionOrder::newer;
}

// Ranks two candidates that both passed isNewer: by version when both have one, by short version
// otherwise.
bool isNewerItem(const AppcastItem& candidate, const AppcastItem& best) {
    if (!candidate.version.empty() && !best.version.empty()) {
        return compareVersions(candidate.version, best.version) == VersionOrder::newer;
    }
    return compareVersions(candidate.shortVersion, best.shortVersion) == VersionOrder::newer;
}

}  // namespace

std::optional<std::string> feedAddress(const Bundle& bundle, const DeviceStorageManager& settings) {
    // A feed address stored in the settings takes precedence over the one in the bundle.
    if (auto stored = settings.stringValue(settings::kUpdateFeedURL)) return stored;
    const std::string encoded = bundle.infoValue(kUpdateFeedURLInfoKey);
    if (encoded.empty()) return std::nullopt;
    // The bundle value is percent-encoded. A null from g_uri_unescape_string gives no address
    // rather than an undecoded one.
    GCharPtr decoded(g_uri_unescape_string(encoded.c_str(), nullptr));
    if (!decoded) return std::nullopt;
    return std::string(decoded.get());
}

std::optional<AppcastItem> newestUpdate(const std::vector<AppcastItem>& items, const std::string& runningShortVersion,
                                        const std::string& runningBuildNumber) {
    std::optional<AppcastItem> best;
    for (const AppcastItem& item : items) {
        // Items no newer than the running version are skipped. Among the rest, a later item
        // replaces the best only when strictly newer, so on a tie the earlier feed item is kept.
        if (!isNewer(item, runningShortVersion, runningBuildNumber)) continue;
        if (!best || isNewerItem(item, *best)) best = item;
    }
    return best;
}

std::string packageFileName(const std::string& url) {
    std::string path = url;
    // Parsing drops the query and fragment; an address that does not parse is used whole.
    if (const GUriPtr uri = parseUri(url.c_str(), G_URI_FLAGS_ENCODED)) path = g_uri_get_path(uri.get());
    std::string segment = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (GCharPtr decoded{g_uri_unescape_string(segment.c_str(), nullptr)}) segment = decoded.get();
    std::string name;
    for (char character : segment) {
        // Only ASCII letters, digits, dot, hyphen and underscore survive, so no slash from a
        // decoded %2F can reach the path.
        const bool safe = g_ascii_isalnum(character) || character == '.' || character == '-' || character == '_';
        if (safe) name.push_back(character);
    }
    // No hidden files and no "." or "..".
    while (!name.empty() && name.front() == '.') name.erase(name.begin());
    // A name that filters to nothing, such as "..", gets a fixed name; any other name is cut to
    // 128 characters.
    if (name.empty()) return "update-package";
    return name.substr(0, 128);
}

Result<void, InstallError> replaceAppImage(const std::filesystem::path& target, std::string_view bytes) {
    struct stat info {};
    // lstat refuses a symbolic link as well as a missing file or a directory, so only a regular
    // file at an absolute path is replaced.
    if (!target.is_absolute() || ::lstat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return fail(InstallError::notAnAppImage);
    }
    // The temporary file sits beside the target, so the final rename stays on one file system and
    // swaps the file in one step; its leading dot keeps it hidden.
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    // g_mkstemp_full writes the chosen name over the XXXXXX in pattern, and the rename and unlink
    // below rely on that.
    const int descriptor = g_mkstemp_full(pattern.data(), O_WRONLY | O_CLOEXEC, 0700);
    if (descriptor < 0) return fail(InstallError::io);
    bool written = true;
    size_t offset = 0;
    while (offset < bytes.size() && written) {
        const ssize_t count = ::write(descriptor, bytes.data() + offset, bytes.size() - offset);
        // A write interrupted by a signal is retried, a short one continues from the new offset,
        // and a zero or failed write ends the loop.
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0)
            written = false;
        else
            offset += static_cast<size_t>(count);
    }
    // The executable mode is set and the data flushed before the rename, so the target never holds
    // partial or non-executable content.
    written = written && ::fchmod(descriptor, 0755) == 0 && ::fsync(descriptor) == 0;
    // close runs even after an earlier failure, and its own failure also counts.
    written = (::close(descriptor) == 0) && written;
    // On any failure the temporary file is removed and the target stays as it was.
    if (!written || ::rename(pattern.c_str(), target.c_str()) != 0) {
        ::unlink(pattern.c_str());
        return fail(InstallError::io);
    }
    return {};
}

SelfUpdateManager::SelfUpdateManager() = default;

SelfUpdateManager::~SelfUpdateManager() = default;

SelfUpdateManager& SelfUpdateManager::shared() {
    static SelfUpdateManager manager;
    return manager;
}

void SelfUpdateManager::setup(const Configuration& configuration) {
    log::info("Self-update: the appcast updater is in place");
    m_configuration = configuration;
    // Without a configured notification center the shared one is used.
    if (!m_configuration.center) m_configuration.center = &NotificationCenter::shared();
    // A fresh client replaces any earlier one, whose destructor cancels its transfers.
    m_client = std::make_unique<SecureHttpClient>();
    m_packageKit = std::make_unique<PackageKitInstaller>(m_configuration.packageKitBusAddress);
    m_observers.clear();
    m_observers.push_back(m_configuration.center->addObserver(
        kWebViewDidCompleteInitialization, [this](const Notification&) { checkForUpdates(CheckOrigin::startUp); }));
    m_observers.push_back(m_configuration.center->addObserver(
        kMenuUpdateClicked, [this](const Notification&) { checkForUpdates(CheckOrigin::userRequest); }));
}

namespace {
constexpr const char* kNoFeedAddress = "no feed address is configured";
}  // namespace

void SelfUpdateManager::finish(CheckOrigin origin, CheckOutcome outcome, const std::string& detail) {
    // m_checking is cleared before the UI is told and before a waiting check runs, so that check
    // is not turned away as already running.
    m_checking = false;
    switch (outcome) {
        case CheckOutcome::failed:
            // A bundle without a feed is not wrong: it is updated some other way.
            if (detail == kNoFeedAddress) {
                log::info("Self-update: {}", detail);
            } else {
                log::warning("Self-update: {}", detail);
            }
            break;
        case CheckOutcome::upToDate: log::info("Self-update: the running version is the newest"); break;
        case CheckOutcome::declined: log::info("Self-update: the user declined the update"); break;
        case CheckOutcome::installed:
        case CheckOutcome::openedForInstallation:
        case CheckOutcome::installCancelled: log::info("Self-update: {}", detail); break;
        case CheckOutcome::installFailed: log::warning("Self-update: {}", detail); break;
    }
    m_configuration.ui->finishCheck(origin, outcome, detail);
    // The flag is cleared before the rerun, so one pending request is answered once.
    if (!m_userCheckPending) return;
    m_userCheckPending = false;
    // A start-up check that ended quietly told the user nothing, so the request is answered now.
    // One that offered an update has answered it already: the user saw the offer and chose.
    if (outcome == CheckOutcome::declined || outcome == CheckOutcome::installed ||
        outcome == CheckOutcome::openedForInstallation || outcome == CheckOutcome::installCancelled ||
        outcome == CheckOutcome::installFailed) {
        log::info("Self-update: the waiting check is not needed, the update was just offered");
        return;
    }
    // For example, a start-up check that found nothing new, or failed, is followed by a user check
    // so the menu command gets its own answer.
    checkForUpdates(CheckOrigin::userRequest);
}

void SelfUpdateManager::checkForUpdates(CheckOrigin origin) {
    // setup fills all four; a check before it returns without calling finish, so m_checking stays
    // false.
    if (!m_client || !m_configuration.bundle || !m_configuration.settings || !m_configuration.ui) {
        log::warning("Self-update: a check was asked for before set-up");
        return;
    }
    if (m_checking) {
        // The start-up check stays quiet when there is nothing new, so dropping the user's request
        // would leave the menu command without any answer.
        if (origin == CheckOrigin::userRequest && m_runningOrigin == CheckOrigin::startUp) {
            log::info("Self-update: the check waits for the start-up check to end");
            m_userCheckPending = true;
            return;
        }
        // Any other overlap, such as a second user request or a start-up check during a user
        // check, is dropped.
        log::debug("Self-update: a check is already running");
        return;
    }
    m_checking = true;
    m_runningOrigin = origin;
    const Bundle& bundle = *m_configuration.bundle;
    std::optional<std::string> address = feedAddress(bundle, *m_configuration.settings);
    if (!address) {
        // When neither the settings nor the feed key give an address, the bundle's fallback key is
        // used as written, without decoding.
        const std::string own = bundle.infoValue(kFallbackFeedURLInfoKey);
        if (!own.empty()) address = own;
    }
    // An empty address, such as an empty stored setting, ends the same way as a missing one.
    if (!address || address->empty()) return finish(origin, CheckOutcome::failed, kNoFeedAddress);
    log::debug("Self-update: checking {}", *address);
    auto alive = m_liveness.watch();
    m_client->fetch(*address, kMaximumAppcastSize, [this, alive, origin](Result<std::string, HttpError> feed) {
        // The watch taken before the request turns the answer into a no-op once the manager is
        // gone.
        if (!alive.alive()) return;
        if (!feed) return finish(origin, CheckOutcome::failed, "the feed cannot be read: " + feed.error().message);
        auto items = parseAppcast(*feed);
        if (!items) return finish(origin, CheckOutcome::failed, std::string(describe(items.error())));
        const Bundle& bundle = *m_configuration.bundle;
        auto update = newestUpdate(*items, bundle.shortVersion(), bundle.buildNumber());
        if (!update) return finish(origin, CheckOutcome::upToDate, {});
        // Nothing is offered that could not be verified afterwards.
        if (auto key = decodePublicKey(bundle.infoValue(kPublicEDKeyInfoKey)); !key) {
            return finish(origin, CheckOutcome::failed,
                          "the update cannot be verified: " + std::string(describe(key.error())));
        }
        // The package address is checked before the offer, so the user is never offered an update
        // whose download would be refused.
        if (!isSecureAddress(update->enclosureURL)) {
            return finish(origin, CheckOutcome::failed,
                          "the package address is not an https address: " + update->enclosureURL);
        }
        // Inline notes are used when present, and empty notes when there is also no address; only
        // notes given by address alone are fetched.
        if (!update->releaseNotes.empty() || update->releaseNotesURL.empty()) {
            std::string notes = update->releaseNotes;
            return offer(origin, std::move(*update), std::move(notes));
        }
        const std::string notesURL = update->releaseNotesURL;
        m_client->fetch(notesURL, kMaximumReleaseNotesSize,
                        [this, alive, origin, item = std::move(*update)](Result<std::string, HttpError> notes) mutable {
                            if (!alive.alive()) return;
                            // Notes that cannot be fetched do not stop the offer; the update is
                            // offered with empty notes.
                            if (!notes)
                                log::warning("Self-update: the release notes cannot be read: {}",
                                             notes.error().message);
                            // Fetched notes are HTML and are reduced to plain text before they
                            // reach the offer.
                            offer(origin, std::move(item), notes ? plainTextOfHTML(*notes) : std::string());
                        });
    });
}

void SelfUpdateManager::offer(CheckOrigin origin, AppcastItem item, std::string notes) {
    const Bundle& bundle = *m_configuration.bundle;
    UpdateOffer offer;
    offer.title = item.title;
    // An item without a short version shows its version.
    offer.displayVersion = item.shortVersion.empty() ? item.version : item.shortVersion;
    offer.currentVersion = bundle.shortVersion();
    offer.releaseNotes = std::move(notes);
    offer.releaseNotesURL = item.releaseNotesURL;
    offer.packageLength = item.enclosureLength;
    auto alive = m_liveness.watch();
    m_configuration.ui->offerUpdate(offer, [this, alive, origin, item = std::move(item)](bool consent) mutable {
        if (!alive.alive()) return;
        // A refusal ends the check as declined, which also means a waiting user check is not
        // rerun.
        if (!consent) return finish(origin, CheckOutcome::declined, {});
        download(origin, std::move(item));
    });
}

void SelfUpdateManager::download(CheckOrigin origin, AppcastItem item) {
    const std::filesystem::path directory = m_configuration.downloadDirectory;
    // An empty download directory, or one that cannot be created, fails before any request.
    if (directory.empty() || !createPrivateDirectory(directory)) {
        return finish(origin, CheckOutcome::failed, "the download directory cannot be made");
    }
    // The file name comes from packageFileName, so it stays inside the directory.
    const std::filesystem::path package = directory / packageFileName(item.enclosureURL);
    log::info("Self-update: downloading {} ({} bytes)", item.enclosureURL, item.enclosureLength);
    auto alive = m_liveness.watch();
    m_configuration.ui->showProgress(0);
    const std::string url = item.enclosureURL;
    const uint64_t length = item.enclosureLength;
    m_client->download(
        url, package, length,
        [this, alive](uint64_t received, uint64_t expected) {
            // expected is zero when the feed gave no length; no fraction is shown then, which also
            // avoids dividing by zero.
            if (!alive.alive() || expected == 0) return;
            m_configuration.ui->showProgress(static_cast<double>(received) / static_cast<double>(expected));
        },
        [this, alive, origin, item = std::move(item), package](Result<void, HttpError> result) {
            if (!alive.alive()) return;
            if (!result)
                return finish(origin, CheckOutcome::failed,
                              "the package cannot be downloaded: " + result.error().message);
            // The item is passed on so install can check the file against the feed's length and
            // signature.
            install(origin, item, package);
        });
}

void SelfUpdateManager::install(CheckOrigin origin, const AppcastItem& item, const std::filesystem::path& package) {
    // Every failure below removes the downloaded package, so a refused file is not left behind.
    const auto discard = [&package] {
        std::error_code ignored;
        std::filesystem::remove(package, ignored);
    };
    GErrorHolder error;
    MappedFilePtr mapped(g_mapped_file_new(package.c_str(), FALSE, error.out()));
    if (!mapped) {
        discard();
        return finish(origin, CheckOutcome::failed, std::string("the package cannot be read: ") + error.message());
    }
    const std::string_view bytes(g_mapped_file_get_contents(mapped.get()), g_mapped_file_get_length(mapped.get()));
    // The length is checked again on the mapped file, apart from the download's own count.
    if (bytes.size() != item.enclosureLength) {
        discard();
        return finish(origin, CheckOutcome::failed, "the package length does not match the feed");
    }
    // The key is decoded again from the bundle, and the signature is checked over the very bytes
    // that are mapped.
    auto key = decodePublicKey(m_configuration.bundle->infoValue(kPublicEDKeyInfoKey));
    if (!key) {
        discard();
        return finish(origin, CheckOutcome::failed, std::string(describe(key.error())));
    }
    if (auto verified = verifySignature(bytes, item.edSignature, *key); !verified) {
        discard();
        return finish(origin, CheckOutcome::failed,
                      "the package is refused: " + std::string(describe(verified.error())));
    }
    m_configuration.ui->showProgress(1);
    // A non-empty APPIMAGE variable selects in-place replacement of that file; otherwise the
    // package goes to PackageKit.
    if (const char* appImage = std::getenv("APPIMAGE"); appImage && *appImage) {
        // The verified bytes themselves are written, so nothing can change between check and use.
        auto replaced = replaceAppImage(appImage, bytes);
        // The mapping is released and the package removed whether or not the replacement worked.
        mapped.reset();
        discard();
        if (!replaced)
            return finish(origin, CheckOutcome::failed, std::string("the AppImage cannot be replaced: ") + appImage);
        return finish(origin, CheckOutcome::installed, std::string("replaced the AppImage ") + appImage);
    }
    // The mapping is released before the file is handed to PackageKit.
    mapped.reset();
    installWithPackageKit(origin, package);
}

void SelfUpdateManager::installWithPackageKit(CheckOrigin origin, const std::filesystem::path& package) {
    auto alive = m_liveness.watch();
    m_configuration.ui->showInstallProgress(0);
    m_packageKit->installFile(
        package,
        [this, alive](double fraction) {
            if (alive.alive()) m_configuration.ui->showInstallProgress(fraction);
        },
        [this, alive, origin, package](PackageInstallResult result) {
            if (!alive.alive()) return;
            const auto discard = [&package] {
                std::error_code ignored;
                std::filesystem::remove(package, ignored);
            };
            switch (result.outcome) {
                case PackageInstallOutcome::installed:
                    // The package is removed after an installation, a cancellation or a failure;
                    // only the unavailable case keeps it.
                    discard();
                    return finish(origin, CheckOutcome::installed, "PackageKit installed the update");
                case PackageInstallOutcome::cancelled:
                    discard();
                    return finish(origin, CheckOutcome::installCancelled,
                                  "the installation was cancelled: " + result.message);
                case PackageInstallOutcome::failed:
                    discard();
                    return finish(origin, CheckOutcome::installFailed, result.message);
                case PackageInstallOutcome::unavailable:
                    // The software installer reads the package later, so it stays where it is.
                    log::info("Self-update: no PackageKit ({}), the package goes to the software installer",
                              result.message);
                    // If the package cannot be opened either, it is removed and the check ends as
                    // installFailed.
                    if (auto opened = m_configuration.ui->openPackage(package); !opened) {
                        discard();
                        return finish(origin, CheckOutcome::installFailed,
                                      "the package cannot be opened for installation: " + opened.error());
                    }
                    return finish(origin, CheckOutcome::openedForInstallation,
                                  "opened the package " + package.string() + " for installation");
            }
        });
}

}  // namespace pp
