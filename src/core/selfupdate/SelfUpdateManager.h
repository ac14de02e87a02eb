#pragma once

// The self-update manager: on every start-up report of the page ("VQMWebViewDidCompleteInitialization")
// and every update request ("VQMenuUpdateClicked") it reads the appcast feed, and when the feed
// announces a newer version it shows the release notes; with the user's consent it downloads the
// package with progress, verifies its length and its Ed25519 signature against the public key in
// Info.json ("SUPublicEDKey") and only then hands it to the system: it replaces the running
// AppImage when the application runs as one, else it installs the package through PackageKit
// (the desktop asks the user for authorisation) and reports PackageKit's outcome; without
// PackageKit it opens the package in the desktop's software installer.
//
// Feed and package are fetched over HTTPS only. One check runs at a time. A check the user asks for
// while the page's quiet start-up check runs is kept (one at most) and started when that check ends,
// unless the start-up check already put an update before the user; any other check asked for while
// one runs is dropped. Main thread only.

#include "base/Bundle.h"
#include "base/Liveness.h"
#include "base/NotificationCenter.h"
#include "base/Settings.h"
#include "core/selfupdate/Appcast.h"
#include "core/selfupdate/PackageKitInstaller.h"
#include "core/selfupdate/SecureHttpClient.h"
#include "core/selfupdate/SelfUpdateUI.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pp {

// The Info.json key of the feed address the application ships with (percent-encoded).
inline constexpr const char* kUpdateFeedURLInfoKey = "VEQC_UPDATE_FEED_URL";
// The updater's own configuration, used when neither the settings nor the key above give one.
inline constexpr const char* kFallbackFeedURLInfoKey = "SUFeedURL";

// The feed address: the settings value "UpdateFeedURL" exactly as stored, else the Info.json value
// "VEQC_UPDATE_FEED_URL" with its percent escapes decoded (none when an escape is invalid), else none.
std::optional<std::string> feedAddress(const Bundle& bundle, const DeviceStorageManager& settings);

// The newest item of the feed that is newer than the running version: build numbers
// ("sparkle:version" against "CFBundleVersion") when both sides have one, else marketing versions
// ("sparkle:shortVersionString" against "CFBundleShortVersionString").
std::optional<AppcastItem> newestUpdate(const std::vector<AppcastItem>& items, const std::string& runningShortVersion,
                                        const std::string& runningBuildNumber);

// A file name for the package taken from the last segment of its address, reduced to safe
// characters; "update-package" when nothing usable is left.
std::string packageFileName(const std::string& url);

enum class InstallError { notAnAppImage, io };

// Replaces the AppImage at `target` with `bytes` through a temporary file in the same directory
// and one rename, so the old image stays whole until the new one is complete. Keeps mode 0755.
Result<void, InstallError> replaceAppImage(const std::filesystem::path& target, std::string_view bytes);

class SelfUpdateManager {
public:
    SelfUpdateManager();
    ~SelfUpdateManager();
    SelfUpdateManager(const SelfUpdateManager&) = delete;
    SelfUpdateManager& operator=(const SelfUpdateManager&) = delete;

    // The process's manager, created on first use.
    static SelfUpdateManager& shared();

    // True from construction on; the general web object's "updateApplication" relies on it.
    bool isAvailable() const { return m_isAvailable; }

    struct Configuration {
        const Bundle* bundle = nullptr;
        DeviceStorageManager* settings = nullptr;
        SelfUpdateUI* ui = nullptr;
        // Where packages are downloaded to (created with mode 0700).
        std::filesystem::path downloadDirectory;
        NotificationCenter* center = nullptr;  // the shared centre when none
        // The D-Bus address PackageKit is looked for on; empty means the system bus.
        std::string packageKitBusAddress;
    };

    // Called once at launch: keeps the configuration and observes the two notifications.
    void setup(const Configuration& configuration);

    // Starts one check. While a start-up check runs, a user request waits for it (see above);
    // otherwise a check asked for while another runs is dropped (and logged).
    void checkForUpdates(CheckOrigin origin = CheckOrigin::userRequest);

    bool isChecking() const { return m_checking; }

    // The updater never asks the user for permission to check automatically.
    bool shouldAskPermissionToCheckAutomatically() const { return false; }

private:
    void finish(CheckOrigin origin, CheckOutcome outcome, const std::string& detail);
    void offer(CheckOrigin origin, AppcastItem item, std::string notes);
    void download(CheckOrigin origin, AppcastItem item);
    void install(CheckOrigin origin, const AppcastItem& item, const std::filesystem::path& package);
    void installWithPackageKit(CheckOrigin origin, const std::filesystem::path& package);

    bool m_isAvailable = true;
    bool m_checking = false;
    CheckOrigin m_runningOrigin = CheckOrigin::startUp;
    // A user request that arrived while a start-up check ran.
    bool m_userCheckPending = false;
    Configuration m_configuration;
    std::unique_ptr<SecureHttpClient> m_client;
    std::unique_ptr<PackageKitInstaller> m_packageKit;
    std::vector<NotificationCenter::Token> m_observers;
    Liveness m_liveness;
};

}  // namespace pp
