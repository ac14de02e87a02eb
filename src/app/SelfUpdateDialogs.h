#pragma once

// The desktop side of the updater and the crash reporter: the update offer with its release notes,
// the download and installation progress window, the end-of-check alerts (an installed update offers
// to restart into the new version), the crash-report confirmation, and handing a verified package
// to the system's default handler. GtkMessageDialog-based. Main thread only.

#include "base/Bundle.h"
#include "core/selfupdate/SelfUpdateUI.h"

#include <gtk/gtk.h>

#include <functional>

namespace pp::app {

class SelfUpdateDialogs : public SelfUpdateUI {
public:
    // `parentWindow` answers the window the dialogs belong to (none before the main window exists).
    SelfUpdateDialogs(const Bundle& bundle, std::function<GtkWindow*()> parentWindow);
    ~SelfUpdateDialogs() override;
    SelfUpdateDialogs(const SelfUpdateDialogs&) = delete;
    SelfUpdateDialogs& operator=(const SelfUpdateDialogs&) = delete;

    void offerUpdate(const UpdateOffer& offer, std::function<void(bool consent)> answer) override;
    void showProgress(double fraction) override;
    void showInstallProgress(double fraction) override;
    void finishCheck(CheckOrigin origin, CheckOutcome outcome, const std::string& detail) override;
    Result<void, std::string> openPackage(const std::filesystem::path& package) override;
    void askToSendCrashReport(const CrashReportPrompt& prompt,
                              std::function<void(CrashReportDecision)> answer) override;

    // Called when the user chooses to restart into the installed version.
    std::function<void()> onRestart;

private:
    void showProgressWindow(const std::string& title, double fraction);
    void offerRestart();
    void closeProgress();
    void showAlert(GtkMessageType type, const std::string& text, const std::string& secondary);

    const Bundle& m_bundle;
    std::function<GtkWindow*()> m_parentWindow;
    GtkWidget* m_progressWindow = nullptr;
    GtkWidget* m_progressBar = nullptr;
    GtkWidget* m_progressLabel = nullptr;
};

}  // namespace pp::app
