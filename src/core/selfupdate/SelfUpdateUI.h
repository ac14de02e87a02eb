#pragma once

// What the updater and the crash reporter need from the desktop: asking the user, showing
// progress and handing a verified package to the system. The application implements it with
// dialogs; tests answer by themselves. Main thread only; every `std::function` answer is called
// exactly once, on the main thread.

#include "base/Result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace pp {

struct UpdateOffer {
    std::string title;
    // The marketing version of the update, else its build number.
    std::string displayVersion;
    std::string currentVersion;
    std::string releaseNotes;
    std::string releaseNotesURL;
    uint64_t packageLength = 0;
};

// Why a check was started: the page's start-up checks quietly, the menu's checks answer even
// when there is nothing to install.
enum class CheckOrigin { startUp, userRequest };

// `installed`: the new version is in place and takes effect on a restart. `openedForInstallation`:
// the package was handed to the desktop's software installer, which finishes (or not) on its own.
// `installCancelled` and `installFailed` are the ends of an installation the user agreed to.
enum class CheckOutcome {
    upToDate,
    failed,
    installed,
    declined,
    openedForInstallation,
    installCancelled,
    installFailed
};

// The texts of the crash-report confirmation, already localised.
struct CrashReportPrompt {
    std::string title;
    std::string message;
    std::string buttonNotSend;
    std::string buttonSend;
};

enum class CrashReportDecision { doNotSend, send };

class SelfUpdateUI {
public:
    virtual ~SelfUpdateUI() = default;

    // Shows the release notes and asks whether to download and install the update.
    virtual void offerUpdate(const UpdateOffer& offer, std::function<void(bool consent)> answer) = 0;
    // Download progress from 0 to 1; called with 1 once the package is complete.
    virtual void showProgress(double fraction) = 0;
    // Installation progress from 0 to 1, in the same progress window, while the system installs.
    virtual void showInstallProgress(double fraction) = 0;
    // The end of a check. `detail` says what failed, in words for a log or an alert.
    virtual void finishCheck(CheckOrigin origin, CheckOutcome outcome, const std::string& detail) = 0;
    // Opens a verified package with the system's default handler for its type (the desktop's
    // software installer for a .deb), when the system cannot install it directly.
    // Fails, with the system's words, when no handler takes the package.
    virtual Result<void, std::string> openPackage(const std::filesystem::path& package) = 0;
    // Asks whether the reports of an earlier crash may be sent.
    virtual void askToSendCrashReport(const CrashReportPrompt& prompt,
                                      std::function<void(CrashReportDecision)> answer) = 0;
};

}  // namespace pp
