#include "app/Application.h"

#include "app/AuxiliaryWindows.h"
#include "app/GtkSupport.h"
#include "base/FileRead.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/SerialQueue.h"
#include "base/Text.h"
#include "core/bridge/ValueInjecter.h"
#include "core/catalogues/PhotoCatalogueSource.h"
#include "core/common/LocalURL.h"
#include "core/images/ImageLibrary.h"
#include "core/proxy/CookieJar.h"
#include "core/selfupdate/CrashReportManager.h"
#include "core/selfupdate/SelfUpdateManager.h"
#include "core/server/RequestProxy.h"

#include <glib.h>

#include <cstdlib>
#include <utility>

namespace pp::app {
namespace {

std::string currentLocaleIdentifier() {
    const char* const* names = g_get_language_names();
    std::string name = names && names[0] ? names[0] : "C";
    // "de_DE.UTF-8@euro" → "de_DE"
    name = name.substr(0, name.find_first_of(".@"));
    if (name == "C" || name == "POSIX" || name.empty()) return "en_US";
    return name;
}

// The parts of a text between the separators (empty parts left out).
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string applicationId(const Bundle& bundle) {
    const std::string id = bundle.identifier();
    return g_application_id_is_valid(id.c_str()) ? id : "org.passepartout.Container";
}

// A network session whose data lives in the folder `name` of Application Support and whose caches
// live beside the private temporary directory. Cookies with an expiry outlive the run (sign-ins,
// the cookies the AJAX proxy hands to the page); session cookies, the local server's among them,
// are never written to its cookie file.
GObjectPtr<WebKitNetworkSession> websiteDataSession(const AppPaths& paths, const std::string& name) {
    const auto dataRoot = paths.applicationSupport(name);
    const auto cacheRoot = paths.temporaryDirectory().parent_path() / name;
    createPrivateDirectory(cacheRoot);
    auto session = GObjectPtr<WebKitNetworkSession>::adopt(
        webkit_network_session_new(dataRoot ? dataRoot->c_str() : nullptr, cacheRoot.c_str()));
    if (dataRoot) {
        const auto cookieFile = *dataRoot / "cookies.sqlite";
        webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(session.get()),
                                                     cookieFile.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    return session;
}

void clearLabelSelections(GtkWidget* widget) {
    if (GTK_IS_LABEL(widget) && gtk_label_get_selectable(GTK_LABEL(widget))) {
        gtk_label_select_region(GTK_LABEL(widget), 0, 0);
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        clearLabelSelections(child);
    }
}

}  // namespace

Application::Application(Options options) : m_options(std::move(options)) {
    setTestMode(m_options.testing);
    ContainerConfiguration configuration;
    configuration.bundleRoot = m_options.bundleRoot;
    configuration.language = currentLocaleIdentifier().substr(0, 2);
    const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
    configuration.picturesDirectory =
        pictures ? std::filesystem::path(pictures) : std::filesystem::path(g_get_home_dir()) / "Pictures";
    configuration.notifications = &NotificationCenter::shared();
    configuration.serverAddress = LoopbackAddress::perInstallation;
    m_container = std::make_unique<Container>(std::move(configuration), static_cast<Desktop&>(*this));
    const AppPaths& paths = m_container->paths();

    // The shared web data: one network session (cookies, caches, local storage) for every web
    // view of the application.
    m_networkSession = websiteDataSession(paths, "WebKit");
    // The sign-in window shows pages of other sites (and wherever they lead): they get website
    // data of their own, so that none of them is ever sent the local server's session cookie or
    // reads what the page stored. Its sign-ins are kept across runs all the same.
    m_signInSession = websiteDataSession(paths, "WebKit Sign-in");

    const auto flags = m_options.testing ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    const std::string id = applicationId(bundle());
    // The desktop matches windows to the desktop entry "<id>.desktop": on X11 through the window
    // class, which GDK takes from the program name; the icon of that name is the installed one.
    g_set_prgname(id.c_str());
    gtk_window_set_default_icon_name(id.c_str());
    m_application = GObjectPtr<GtkApplication>::adopt(gtk_application_new(id.c_str(), flags));
    g_signal_connect(m_application.get(), "activate",
                     G_CALLBACK(+[](GApplication*, gpointer data) { static_cast<Application*>(data)->launch(); }),
                     this);
}

Application::~Application() {
    m_webviewManager.reset();
    // Stops the local server before the rest of the shell goes.
    m_container.reset();
}

Result<int, LaunchFailure> Application::run() {
    char* argv[] = {const_cast<char*>("passepartout"), nullptr};
    const int status = g_application_run(G_APPLICATION(m_application.get()), 1, argv);
    if (m_launchFailure) return fail(std::move(*m_launchFailure));
    return status;
}

// The launch ends here: the main loop stops and `run` hands the failure to the caller.
void Application::failLaunch(LaunchFailure failure) {
    m_launchFailure = std::move(failure);
    // The error dialog that follows stands alone.
    if (m_window) gtk_widget_set_visible(GTK_WIDGET(m_window->gtkWindow()), FALSE);
    g_application_quit(G_APPLICATION(m_application.get()));
}

void Application::setupLogging() {
    const char* level = std::getenv("PASSEPARTOUT_LOG");
    log::Setup setup;
    setup.fileLogDirectory = m_container->paths().logDirectory();
    setup.debugger = log::debuggerStateNow();
    setup.forceDebugLevels = level && std::string(level) == "debug";
    createPrivateDirectory(setup.fileLogDirectory);
    log::setup(setup);
    // An info line: nothing is wrong when logging starts.
    log::info("Logging On");
}

GeneralManager& Application::generalManager() {
    if (!m_desktop) {
        m_desktop = std::make_unique<DesktopServices>(G_APPLICATION(m_application.get()), *m_window, bundle());
        m_desktop->cookieRemover = [this](const std::string& url, const std::string& name) {
            m_container->cookieJar().removeCookies(url, name);
        };
        m_desktop->quit = [this] { quitAfterSavingWebData(); };
    }
    return *m_desktop;
}

void Application::chooseFiles(const std::vector<std::string>& types, bool multiple,
                              std::function<void(std::vector<std::filesystem::path>)> completion) {
    app::chooseFiles(m_window->gtkWindow(), types, multiple, std::move(completion));
}

void Application::chooseSaveFile(const std::string& title, const std::string& proposedName,
                                 const std::string& extension,
                                 std::function<void(std::optional<std::filesystem::path>)> completion) {
    app::chooseSaveFile(m_window->gtkWindow(), title, proposedName, extension, std::move(completion));
}

std::shared_ptr<FolderChooser> Application::folderChooser() {
    return std::make_shared<GtkFolderChooser>([this] { return m_window->gtkWindow(); });
}

FolderIconProvider Application::folderIconProvider() {
    return themeFolderIconProvider();
}

std::shared_ptr<WebObject> Application::makeModalWebViewObject(const std::string& sessionCookieName) {
    m_modalEnvironment.bundle = &bundle();
    m_modalEnvironment.settings = &settings();
    m_modalEnvironment.session = m_signInSession.get();
    m_modalEnvironment.mainSession = m_networkSession.get();
    m_modalEnvironment.userAgent = m_container->userAgent();
    m_modalEnvironment.sessionCookieName = sessionCookieName;
    m_modalEnvironment.windows = [this] { return std::vector<Window*>{m_window.get()}; };
    // Quitting closes the modal window too.
    m_webviewWebObject = std::make_shared<WebviewWebObject>(m_modalEnvironment);
    return m_webviewWebObject;
}

void Application::cleanWebviewCache() {
    WebviewManager::cleanWebviewCache(m_networkSession.get());
}

void Application::cleanUpWebsiteData() {
    WebviewManager::cleanUp(m_networkSession.get());
}

// The question comes while the container starts, before the main window is on screen. Asked then,
// it would have nothing to stand on: the window would come up over it. So it waits for the window.
void Application::askPhotoCatalogueConsent(const std::string& catalogueName,
                                           std::function<void(std::optional<bool>)> answer) {
    whenWindowShown([this, catalogueName, answer = std::move(answer)]() mutable {
        if (m_quitting) return answer(std::nullopt);
        app::askPhotoCatalogueConsent(m_window->gtkWindow(), bundle().name(), catalogueName, std::move(answer));
    });
}

void Application::whenWindowShown(std::function<void()> step) {
    if (m_windowShown) return step();
    m_afterWindowShown.push_back(std::move(step));
}

double Application::displayScaleFactor() {
    if (!m_window) return 1.0;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(m_window->gtkWindow()));
    if (surface) return gdk_surface_get_scale_factor(surface);
    return gtk_widget_get_scale_factor(GTK_WIDGET(m_window->gtkWindow()));
}

void Application::installActions() {
    GActionEntry entries[] = {
        {"quit",
         +[](GSimpleAction*, GVariant*, gpointer data) { static_cast<Application*>(data)->requestTermination(); },
         nullptr,
         nullptr,
         nullptr,
         {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(m_application.get()), entries, G_N_ELEMENTS(entries), this);
}

void Application::requestTermination() {
    // A termination request is granted only once the page (or the quit alert) agreed.
    if (closeManager().reallyClose) {
        quitAfterSavingWebData();
        return;
    }
    closeManager().requestClose();
}

// WebKit writes the page's local storage from its network process, a little after the page
// changed it: an item is written in a transaction that is committed half a second after the first
// change (and lost when the process ends before). Quitting at once lost what the page stored right
// before it asked to quit. So the web views are closed first, then the application waits until the
// website data manager answers a request for the stored data (it comes after the changes queued
// before it), then for the commit window, and quits; five seconds at most in all.
// A print job that runs then is finished first (fifteen seconds at most): printing is modal on the
// page's side, so the page cannot know when it ends, and quitting would drop the job.
namespace {
constexpr auto kStorageCommitWindow = std::chrono::milliseconds(750);
constexpr auto kLongestQuitWait = std::chrono::seconds(5);
constexpr auto kLongestPrintWait = std::chrono::seconds(15);
}  // namespace

void Application::quitAfterSavingWebData() {
    if (m_quitting) return;
    m_quitting = true;
    log::info("Saving the web data before quitting");
    if (m_window) gtk_widget_set_visible(GTK_WIDGET(m_window->gtkWindow()), FALSE);
    m_launchModal.reset();
    if (m_webviewWebObject) m_webviewWebObject->closeWindow();
    if (m_webviewManager) m_webviewManager->closeWebView();

    auto application = GObjectPtr<GApplication>::retain(G_APPLICATION(m_application.get()));
    auto quit = [application, done = std::make_shared<bool>(false)](const char* reason) {
        if (std::exchange(*done, true)) return;
        log::info("Quitting: {}", reason);
        g_application_quit(application.get());
    };
    auto quitOncePrinted = [this, quit](const char* reason) {
        if (!m_printManager) return quit(reason);
        m_printManager->whenNoJobRuns([quit, reason] { quit(reason); });
    };
    mainqueue::postAfter(kLongestPrintWait, [quit] { quit("the print job did not end in time"); });
    mainqueue::postAfter(kLongestQuitWait,
                         [quitOncePrinted] { quitOncePrinted("the web data did not answer in time"); });
    const auto types =
        static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_LOCAL_STORAGE | WEBKIT_WEBSITE_DATA_COOKIES);
    webkit_website_data_manager_fetch(
        webkit_network_session_get_website_data_manager(m_networkSession.get()), types, nullptr, finishAsync,
        asyncUserData([quitOncePrinted](GObject* source, GAsyncResult* result) {
            GList* data =
                webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
            g_list_free_full(data, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
            mainqueue::postAfter(kStorageCommitWindow, [quitOncePrinted] { quitOncePrinted("web data saved"); });
        }));
}

void Application::launch() {
    if (m_launched) {
        if (m_window) gtk_window_present(m_window->gtkWindow());
        return;
    }
    m_launched = true;
    mainqueue::markMainThread();

    // 1-2: test mode was set at construction; logging.
    setupLogging();
    installApplicationStyles();

    m_window = std::make_unique<Window>(m_application.get());
    m_window->onCloseRequest = [this] { closeManager().requestClose(); };
    // A page that registers no close handler, or hangs, must not keep the user from quitting.
    closeManager().fallbackQuit = [this] { quitAfterSavingWebData(); };
    closeManager().pageResponds = [this] {
        WebKitWebView* view = m_webviewManager ? m_webviewManager->webview() : nullptr;
        return view && webkit_web_view_get_is_web_process_responsive(view);
    };

    // 3: crash reports, when the bundle configures a secret.
    m_selfUpdateDialogs = std::make_unique<SelfUpdateDialogs>(bundle(), [this] { return m_window->gtkWindow(); });
    // The restart into an installed update quits the way the user would, so the page can keep its
    // work or refuse; the program is started again only after a quit.
    m_selfUpdateDialogs->onRestart = [this] {
        m_relaunchRequested = true;
        closeManager().requestClose();
    };
    if (auto pending = m_container->paths().applicationSupport("CrashReports")) {
        CrashReportManager::Configuration crashes;
        crashes.bundle = &bundle();
        crashes.ui = m_selfUpdateDialogs.get();
        crashes.pendingDirectory = *pending;
        CrashReportManager::shared().startCrashReports(FileLogger::application(), crashes);
    }
    installActions();

    // The container: the local server, the network, the storages, the updates, the image
    // library and the bridge's registry.
    if (auto launched = m_container->launch(); !launched) {
        failLaunch(launched.error());
        return;
    }
    // Folders dropped onto the window are chosen as the folder chooser chooses them.
    m_dropView = std::make_unique<DragDestinationView>(
        GTK_WIDGET(m_window->gtkWindow()), [this](const std::vector<std::filesystem::path>& folders) {
            return m_container->imageLibrary()->platformLibrary().fileSystemSource()->addFolders(folders);
        });
    RequestProxy& server = m_container->server();

    // 4: the web view host and the start page.
    m_reachability = std::make_unique<ReachabilityCompat>();
    WebviewManager::Dependencies deps;
    deps.bundle = &bundle();
    deps.networkSession = m_networkSession.get();
    deps.messageHandler = m_container->messageHandler();
    deps.serverPort = [&server] { return server.port(); };
    deps.serverHost = [&server] { return server.host(); };
    deps.sessionCookieName = server.sessionCookieName();
    deps.sessionCookieValue = server.sessionCookieValue();
    deps.openInSystemBrowser = [this](const std::string& url) { m_desktop->openURL(url); };
    deps.debugging = [this] { return settings().boolValue(settings::kEnableDebugging); };
    if (const char* driver = std::getenv("PASSEPARTOUT_TEST_DRIVER"); driver && testMode()) {
        // End-to-end tests of a real bundle: a script of the test drives its page as a user would.
        if (auto script = readFile(driver)) {
            deps.driverScripts.push_back(std::move(*script));
        } else {
            log::error("The test driver script {} cannot be read", driver);
        }
    }
    deps.values.shortVersion = [this] { return bundle().shortVersion(); };
    deps.values.buildNumber = [this] { return bundle().buildNumber(); };
    deps.values.locale = [] { return currentLocaleIdentifier(); };
    deps.values.proxyURL = [&server] { return server.baseURL() + "/__veq_proxy/"; };
    deps.values.hasReachabilityMonitor = [this] { return m_reachability->hasMonitor(); };
    deps.values.reachability = [this] { return m_reachability->status(); };
    deps.values.currentTimeStamp = [this] { return settings().integerValue(settings::kCurrentTimeStamp); };
    auto webviewManager = WebviewManager::create(std::move(deps));
    if (!webviewManager) {
        failLaunch(webviewManager.error());
        return;
    }
    m_webviewManager = std::move(webviewManager).value();
    m_window->setContent(GTK_WIDGET(m_webviewManager->webview()));
    m_printManager = std::make_unique<PrintManager>(
        *m_webviewManager, m_networkSession.get(), [this] { return m_webviewManager->startPageURL(); },
        [this] { return m_window->gtkWindow(); });
    WebPlatform::Dependencies platform;
    platform.application = m_application.get();
    platform.window = m_window->gtkWindow();
    platform.webView = m_webviewManager->webview();
    platform.settings = &settings();
    platform.page = m_webviewManager.get();
    platform.origin = [this] { return m_webviewManager->serverOrigin(); };
    m_webPlatform = std::make_unique<WebPlatform>(std::move(platform));
    m_webPlatform->restoreWindowFrame();
    // Every download asks where to save it, for the main view and its secondary windows alike.
    DownloadManager::Environment downloads;
    downloads.bundle = &bundle();
    downloads.parentWindow = [this] { return m_window->gtkWindow(); };
    downloads.showToast = [this](const std::string& text, double seconds) {
        static_cast<DesktopServices&>(generalManager()).showToast(text, seconds);
    };
    downloads.downloadsFolder = DownloadManager::defaultDownloadsFolder();
    m_downloads = std::make_unique<DownloadManager>(m_networkSession.get(), std::move(downloads));
    m_webviewManager->loadStartPage();

    // 5-6: title and branding colour.
    m_window->setTitle(bundle().name());
    if (auto color = bundle().brandingValue("meta.osx-title-bar-color")) {
        m_window->setBackgroundColor(colorFromHex(*color));
    }
    // What waits for the window runs once it is mapped, from the main loop (after the window
    // manager has had the map request).
    g_signal_connect_swapped(m_window->gtkWindow(), "map", G_CALLBACK(+[](Application* self) {
                                 if (std::exchange(self->m_windowShown, true)) return;
                                 mainqueue::post([self] {
                                     for (auto& step : std::exchange(self->m_afterWindowShown, {})) step();
                                 });
                             }),
                             this);
    gtk_window_present(m_window->gtkWindow());

    // 7: the application menu, built when the page reports its start.
    ContainerActions actions;
    actions.about = [this] { showAboutDialog(); };
    actions.minimize = [this] { gtk_window_minimize(m_window->gtkWindow()); };
    actions.quit = [this] { requestTermination(); };
    // The user changes their answer about the photo catalogue here.
    if (auto catalogue = m_container->photoCatalogue()) {
        actions.photoLibraryTitle = catalogue->catalogueName() + " Photos Access…";
        actions.photoLibrary = [catalogue] { catalogue->askAgain(); };
    }
    actions.edit = [this](const char* command) {
        if (WebKitWebView* view = m_webviewManager->webview()) webkit_web_view_execute_editing_command(view, command);
    };
    // Ctrl+Q asks the page to close, once the page has let the key go.
    m_shortcuts = std::make_unique<KeyShortcuts>(m_window->gtkWindow(), *m_webviewManager);
    m_shortcuts->add("<Primary>q", "app.quit");
    auto menuController = MenuController::create(bundle(), *m_webviewManager, m_application.get(), m_window->menuBar(),
                                                 *m_shortcuts, std::move(actions));
    if (!menuController) {
        failLaunch(menuController.error());
        return;
    }
    m_menuController = std::move(menuController).value();
    if (const char* item = std::getenv("PASSEPARTOUT_E2E_MENU"); item && testMode()) scheduleMenuSelfTest(item);
    if (const char* drops = std::getenv("PASSEPARTOUT_E2E_DROP"); drops && testMode()) scheduleDropSelfTest(drops);

    // 8: the self-update manager checks on start-up and on "updateApplication".
    SelfUpdateManager::Configuration updates;
    updates.bundle = &bundle();
    updates.settings = &settings();
    updates.ui = m_selfUpdateDialogs.get();
    updates.downloadDirectory = m_container->paths().temporaryDirectory() / "Updates";
    SelfUpdateManager::shared().setup(updates);

    // 9: the settings file must exist by now (the server has remembered its port in it).
    checkSettingsFile();

    // 10: the modal web view at launch.
    mainqueue::postAfter(std::chrono::seconds(1), [this] { openLaunchModalWebView(); });

    // 11: reachability.
    m_reachability->startListening();
}

void Application::openLaunchModalWebView() {
    auto page = bundle().resourcePath("index", "html", "sync/modalWebView");
    if (!page) return;
    m_launchModal = ModalWebViewController::create(m_modalEnvironment, fileUri(*page), std::nullopt, 1380, 800,
                                                   [](std::optional<std::string>, std::optional<GeneralError>) {});
    if (m_launchModal) m_launchModal->show();
}

// End-to-end tests only (test mode and PASSEPARTOUT_E2E_MENU=<identifier>): once the menu is
// built, open the menu that holds the item as a click would, report what the page answered for
// it, then choose it.
void Application::scheduleMenuSelfTest(const std::string& identifier) {
    m_menuSelfTest = NotificationCenter::shared().addObserver(
        kWebViewDidCompleteInitialization, [this, identifier](const Notification&) {
            m_menuSelfTest.reset();
            mainqueue::postAfter(std::chrono::milliseconds(500), [this, identifier] {
                if (!m_menuController->openMenuHolding(identifier, std::chrono::milliseconds(600))) {
                    log::error("E2E menu: no menu holds {}", identifier);
                    return;
                }
                pollMenuSelfTest(identifier, 50);
            });
        });
}

// End-to-end tests only (test mode and PASSEPARTOUT_E2E_DROP=<drops>): once the page reported its
// start, deliver each drop through the window's drop target and log whether it was taken. Drops
// are separated by ",", the paths of one drop by "|".
void Application::scheduleDropSelfTest(const std::string& drops) {
    m_dropSelfTest =
        NotificationCenter::shared().addObserver(kWebViewDidCompleteInitialization, [this, drops](const Notification&) {
            m_dropSelfTest.reset();
            mainqueue::postAfter(std::chrono::milliseconds(300), [this, drops] {
                int number = 0;
                for (const auto& drop : split(drops, ',')) {
                    std::vector<std::filesystem::path> items;
                    for (const auto& path : split(drop, '|')) items.emplace_back(path);
                    const bool taken = m_dropView->deliverDropForTesting(items);
                    log::info("E2E drop {}: {}", ++number, taken ? "taken" : "refused");
                }
            });
        });
}

// Waits (up to five seconds) for the page's answer to change the item's title, then reports it
// and chooses the item.
void Application::pollMenuSelfTest(const std::string& identifier, int attemptsLeft) {
    auto state = m_menuController->itemState(identifier);
    if (state && state->first == identifier && attemptsLeft > 0) {
        mainqueue::postAfter(std::chrono::milliseconds(100),
                             [this, identifier, attemptsLeft] { pollMenuSelfTest(identifier, attemptsLeft - 1); });
        return;
    }
    if (state) log::info("E2E menu {}: title={} enabled={}", identifier, state->first, state->second);
    m_menuController->activate(identifier);
}

void Application::showAboutDialog() {
    GtkWidget* about = gtk_about_dialog_new();
    gtk_window_set_transient_for(GTK_WINDOW(about), m_window->gtkWindow());
    gtk_window_set_modal(GTK_WINDOW(about), TRUE);
    gtk_window_set_title(GTK_WINDOW(about), ("About " + bundle().name()).c_str());
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), bundle().name().c_str());
    const std::string version = bundle().shortVersion() + " (" + bundle().buildNumber() + ")";
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), version.c_str());
    if (!m_options.containerVersion.empty()) {
        const std::string container = "Runs in Passepartout " + m_options.containerVersion;
        gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(about), container.c_str());
    }
    // The vendor's icon: the bundle's own, else the installed one of the application's id.
    GObjectPtr<GdkTexture> logo;
    if (auto icon = bundle().resourcePath("icon", "svg")) {
        logo = GObjectPtr<GdkTexture>::adopt(gdk_texture_new_from_filename(icon->c_str(), nullptr));
    }
    if (logo) {
        gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(about), GDK_PAINTABLE(logo.get()));
    } else {
        gtk_about_dialog_set_logo_icon_name(GTK_ABOUT_DIALOG(about), applicationId(bundle()).c_str());
    }
    // GTK gives the first label the focus once the dialog is shown, which selects the name: once the
    // dialog is active, the focus goes and no label keeps a selection.
    g_signal_connect(about, "notify::is-active", G_CALLBACK(+[](GtkWindow* window, GParamSpec*, gpointer) {
                         if (!gtk_window_is_active(window)) return;
                         mainqueue::post([shown = GObjectPtr<GtkWindow>::retain(window)] {
                             gtk_window_set_focus(shown.get(), nullptr);
                             clearLabelSelections(GTK_WIDGET(shown.get()));
                         });
                     }),
                     nullptr);
    gtk_window_present(GTK_WINDOW(about));
}

void Application::checkSettingsFile() {
    if (settings().fileExists()) return;
    showQuitAlert(bundle().localized("platform.alert.brokenSettings"));
}

void Application::showQuitAlert(const std::string& message) {
    GtkWindow* keyWindow = m_window ? m_window->gtkWindow() : nullptr;
    if (!keyWindow) return;
    GtkWidget* alert = gtk_message_dialog_new(keyWindow, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                              bundle().localized("platform.alert.warning").c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(alert), bundle().localized("platform.alert.button").c_str(), GTK_RESPONSE_OK);
    g_signal_connect(alert, "response", G_CALLBACK(+[](GtkDialog* dialog, int, gpointer data) {
                         auto* self = static_cast<Application*>(data);
                         gtk_window_destroy(GTK_WINDOW(dialog));
                         self->closeManager().reallyClose = true;
                         self->requestTermination();
                     }),
                     this);
    gtk_window_present(GTK_WINDOW(alert));
}

}  // namespace pp::app
