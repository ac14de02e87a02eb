#pragma once

// The application delegate: the GTK lifecycle, the window and the dialogs around the container
// (which owns the subsystems), the launch sequence, and the routing of the window's close button
// and the quit command to the page through the close manager. It is the container's desktop.
// Main thread only.

#include "app/DesktopServices.h"
#include "app/Downloads.h"
#include "app/DragDestinationView.h"
#include "app/ImageLibraryDesktop.h"
#include "app/MenuController.h"
#include "app/ModalWebView.h"
#include "app/PrintManager.h"
#include "app/SelfUpdateDialogs.h"
#include "app/WebPlatform.h"
#include "app/WebviewManager.h"
#include "app/Window.h"
#include "base/Bundle.h"
#include "base/GObjectPtr.h"
#include "base/Result.h"
#include "base/Settings.h"
#include "core/container/Container.h"
#include "core/general/CloseManager.h"
#include "core/network/Reachability.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pp::app {

class Application : private Desktop {
public:
    struct Options {
        std::filesystem::path bundleRoot;
        bool testing = false;
        // The container's own version, for the about dialog.
        std::string containerVersion;
    };

    explicit Application(Options options);
    ~Application() override;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs the GTK main loop; returns the exit status, or the failure that ended the launch.
    Result<int, LaunchFailure> run();

    const Bundle& bundle() const { return m_container->bundle(); }
    DeviceStorageManager& settings() { return m_container->settings(); }
    CloseManager& closeManager() { return m_container->closeManager(); }

    // True when the user chose to restart into an installed update; the caller starts the program
    // again once `run()` has returned and the application is gone.
    bool relaunchRequested() const { return m_relaunchRequested; }

private:
    // Desktop
    GeneralManager& generalManager() override;
    void chooseFiles(const std::vector<std::string>& types, bool multiple,
                     std::function<void(std::vector<std::filesystem::path>)> completion) override;
    void chooseSaveFile(const std::string& title, const std::string& proposedName, const std::string& extension,
                        std::function<void(std::optional<std::filesystem::path>)> completion) override;
    std::shared_ptr<FolderChooser> folderChooser() override;
    FolderIconProvider folderIconProvider() override;
    double displayScaleFactor() override;
    std::shared_ptr<WebObject> makeModalWebViewObject(const std::string& sessionCookieName) override;
    void cleanWebviewCache() override;
    void cleanUpWebsiteData() override;
    void askPhotoCatalogueConsent(const std::string& catalogueName,
                                  std::function<void(std::optional<bool>)> answer) override;

    void launch();
    void failLaunch(LaunchFailure failure);
    void setupLogging();
    void openLaunchModalWebView();
    void installActions();
    void checkSettingsFile();
    void showAboutDialog();
    void scheduleMenuSelfTest(const std::string& identifier);
    void scheduleDropSelfTest(const std::string& drops);
    void pollMenuSelfTest(const std::string& identifier, int attemptsLeft);
    void showQuitAlert(const std::string& message);
    void requestTermination();
    void quitAfterSavingWebData();
    // Runs `step` once the main window is on screen (at once when it is).
    void whenWindowShown(std::function<void()> step);

    Options m_options;
    std::unique_ptr<Container> m_container;
    GObjectPtr<GtkApplication> m_application;
    GObjectPtr<WebKitNetworkSession> m_networkSession;
    // The sign-in window's own website data, apart from the page's.
    GObjectPtr<WebKitNetworkSession> m_signInSession;
    std::unique_ptr<ReachabilityCompat> m_reachability;
    std::unique_ptr<Window> m_window;
    // Goes before the window it lies over.
    std::unique_ptr<DragDestinationView> m_dropView;
    std::unique_ptr<WebPlatform> m_webPlatform;
    std::unique_ptr<DesktopServices> m_desktop;
    std::unique_ptr<WebviewManager> m_webviewManager;
    std::unique_ptr<PrintManager> m_printManager;
    std::unique_ptr<DownloadManager> m_downloads;
    std::unique_ptr<KeyShortcuts> m_shortcuts;
    std::unique_ptr<MenuController> m_menuController;
    std::unique_ptr<SelfUpdateDialogs> m_selfUpdateDialogs;
    std::unique_ptr<ModalWebViewController> m_launchModal;
    ModalWebViewEnvironment m_modalEnvironment;
    std::optional<LaunchFailure> m_launchFailure;
    NotificationCenter::Token m_menuSelfTest;
    NotificationCenter::Token m_dropSelfTest;
    std::shared_ptr<WebviewWebObject> m_webviewWebObject;
    bool m_launched = false;
    bool m_quitting = false;
    bool m_windowShown = false;
    std::vector<std::function<void()>> m_afterWindowShown;
    bool m_relaunchRequested = false;
};

}  // namespace pp::app
