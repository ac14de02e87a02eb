#pragma once

// The application delegate: owns the shared components, runs the launch sequence and routes the
// window's close button and the quit command to the page through the close manager.
// Main thread only.

#include "app/DesktopServices.h"
#include "app/ImageLibraryDesktop.h"
#include "app/MenuController.h"
#include "app/ModalWebView.h"
#include "app/PrintManager.h"
#include "app/SelfUpdateDialogs.h"
#include "app/WebviewManager.h"
#include "app/Window.h"
#include "base/Bundle.h"
#include "base/GObjectPtr.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "core/bridge/MessageHandler.h"
#include "core/bridge/Reachability.h"
#include "core/general/CloseManager.h"
#include "core/images/ImageLibrary.h"
#include "core/proxy/AjaxProxy.h"
#include "core/proxy/CookieJar.h"
#include "core/server/RequestProxy.h"
#include "core/storage/LocalStorageController.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace pp::app {

class Application {
public:
    struct Options {
        std::filesystem::path bundleRoot;
        bool testing = false;
    };

    explicit Application(Options options);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs the GTK main loop; returns the exit status.
    int run();

    const Bundle& bundle() const { return *m_bundle; }
    DeviceStorageManager& settings() { return *m_settings; }
    CloseManager& closeManager() { return m_closeManager; }

private:
    void launch();
    void setupLogging();
    void buildWebObjects();
    void openLaunchModalWebView();
    void installActions();
    double displayScaleFactor() const;
    void checkSettingsFile();
    void showAboutDialog();
    void scheduleMenuSelfTest(const std::string& identifier);
    void pollMenuSelfTest(const std::string& identifier, int attemptsLeft);
    void showQuitAlert(const std::string& message);
    void requestTermination();
    void quitAfterSavingWebData();
    bool mayServeFile(const std::filesystem::path& canonicalPath) const;
    void openStorage();
    void setUpNetwork();
    [[noreturn]] static void stop(const std::string& message);

    Options m_options;
    std::shared_ptr<Bundle> m_bundle;
    std::unique_ptr<AppPaths> m_paths;
    std::unique_ptr<DeviceStorageManager> m_settings;
    GObjectPtr<GtkApplication> m_application;
    GObjectPtr<WebKitNetworkSession> m_networkSession;
    CloseManager m_closeManager;
    std::unique_ptr<RequestProxy> m_requestProxy;
    std::shared_ptr<LocalStorageController> m_localStorage;
    std::shared_ptr<ImageLibrary> m_imageLibrary;
    std::unique_ptr<CookieJar> m_cookieJar;
    std::shared_ptr<AjaxProxy> m_ajaxProxy;
    std::unique_ptr<ReachabilityCompat> m_reachability;
    std::unique_ptr<Window> m_window;
    std::unique_ptr<DesktopServices> m_desktop;
    std::vector<std::shared_ptr<WebObject>> m_webObjects;
    std::shared_ptr<MessageHandler> m_messageHandler;
    std::unique_ptr<WebviewManager> m_webviewManager;
    std::unique_ptr<PrintManager> m_printManager;
    std::unique_ptr<KeyShortcuts> m_shortcuts;
    std::unique_ptr<MenuController> m_menuController;
    std::unique_ptr<SelfUpdateDialogs> m_selfUpdateDialogs;
    std::unique_ptr<ModalWebViewController> m_launchModal;
    ModalWebViewEnvironment m_modalEnvironment;
    std::vector<std::filesystem::path> m_servableRoots;
    NotificationCenter::Token m_menuSelfTest;
    std::shared_ptr<WebviewWebObject> m_webviewWebObject;
    bool m_launched = false;
    bool m_quitting = false;
};

}  // namespace pp::app
