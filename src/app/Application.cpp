#include "app/Application.h"

#include "app/AuxiliaryWindows.h"
#include "app/GtkSupport.h"
#include "app/WebObjectRegistry.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/SerialQueue.h"
#include "base/Text.h"
#include "core/bridge/LocalURL.h"
#include "core/bridge/ValueInjecter.h"
#include "core/file/FileWebObject.h"
#include "core/general/GeneralWebObject.h"
#include "core/general/NotificationsWebObject.h"
#include "core/images/PictureWebObject.h"
#include "core/selfupdate/CrashReportManager.h"
#include "core/selfupdate/SelfUpdateManager.h"
#include "core/storage/MultiLevelFileStorage.h"
#include "core/storage/StorageEnvironment.h"
#include "core/text/TextWebObject.h"
#include "core/transfer/FileTransfer.h"
#include "core/update/IncrementalUpdateManager.h"
#include "core/update/UpdateWebObject.h"
#include "core/update/UpdatedBundleInstaller.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>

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

std::string applicationId(const Bundle& bundle) {
    const std::string id = bundle.identifier();
    return g_application_id_is_valid(id.c_str()) ? id : "org.passepartout.Container";
}

bool isBelow(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto pathIt = path.begin();
    for (auto rootIt = root.begin(); rootIt != root.end(); ++rootIt, ++pathIt) {
        if (rootIt->empty()) continue;  // trailing separator
        if (pathIt == path.end() || *pathIt != *rootIt) return false;
    }
    return true;
}

}  // namespace

Application::Application(Options options) : m_options(std::move(options)) {
    setTestMode(m_options.testing);
    m_bundle = std::make_shared<Bundle>(m_options.bundleRoot, currentLocaleIdentifier().substr(0, 2));
    m_paths = std::make_unique<AppPaths>(m_bundle->identifier());
    m_settings = std::make_unique<DeviceStorageManager>(m_paths->settingsFile());

    // The shared web data: one network session (cookies, caches, local storage) for every web
    // view of the application.
    const auto dataRoot = m_paths->applicationSupport("WebKit");
    const auto cacheRoot = m_paths->temporaryDirectory().parent_path() / "WebKit";
    createPrivateDirectory(cacheRoot);
    m_networkSession = GObjectPtr<WebKitNetworkSession>::adopt(
        webkit_network_session_new(dataRoot ? dataRoot->c_str() : nullptr, cacheRoot.c_str()));
    // Cookies with an expiry outlive the run (sign-ins of the modal window, the cookies the AJAX
    // proxy hands to the page); session cookies, the local server's among them, are never
    // written to this file.
    if (dataRoot) {
        const auto cookieFile = *dataRoot / "cookies.sqlite";
        webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(m_networkSession.get()),
                                                     cookieFile.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }

    const auto flags = m_options.testing ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    m_application = GObjectPtr<GtkApplication>::adopt(gtk_application_new(applicationId(*m_bundle).c_str(), flags));
    g_signal_connect(m_application.get(), "activate",
                     G_CALLBACK(+[](GApplication*, gpointer data) { static_cast<Application*>(data)->launch(); }),
                     this);
}

Application::~Application() {
    m_webviewManager.reset();
    if (m_requestProxy) m_requestProxy->stop();
}

int Application::run() {
    char* argv[] = {const_cast<char*>("passepartout"), nullptr};
    return g_application_run(G_APPLICATION(m_application.get()), 1, argv);
}

void Application::stop(const std::string& message) {
    log::error("{}", message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
}

// The layered storage behind "_data": files the page wrote, "update.db", the bundle's database.
void Application::openStorage() {
    auto locations = StorageLocations::forApplication(*m_bundle, *m_paths);
    if (!locations) stop(locations.error());
    auto environment = StorageEnvironment::open(locations.value());
    if (!environment) stop(environment.error());
    StorageEnvironment::setShared(environment.value());
    auto layered = MultiLevelFileStorage::create(*environment.value());
    if (!layered) stop(layered.error());
    m_localStorage = std::make_shared<LocalStorageController>(std::move(layered).value());
    m_localStorage->registerRoute(*m_requestProxy);

    const auto& storage = *environment.value();
    IncrementalUpdateManager::Configuration updates;
    updates.baseDirectory = storage.locations().updateDirectory;
    updates.temporaryDirectory = m_paths->temporaryDirectory();
    updates.settings = m_settings.get();
    updates.bundleVersion = m_bundle->shortVersion();
    updates.installer = std::make_shared<UpdatedBundleInstaller>(storage.updatedBundle(), storage.applicationBundle());
    updates.transfer = &FileTransfer::shared();
    IncrementalUpdateManager::configureShared(std::move(updates));
    // The version check runs now, before the start page loads: after an upgrade, files installed
    // for the previous version must not be served, and the page must start with the right
    // "currentTimeStamp".
    IncrementalUpdateManager::shared();
}

// The shared cookie jar (kept across runs), the file transfer, the AJAX proxy on "__veq_proxy"
// and the incremental update over the updated bundle.
void Application::setUpNetwork() {
    const std::string userAgent = userAgentText(*m_bundle);
    const auto support = m_paths->applicationSupport();
    if (!support) stop("Could not create the application's directory in Application Support");
    m_cookieJar = std::make_unique<CookieJar>(*support / "Cookies.sqlite");
    FileTransfer::Options transfer;
    transfer.userAgent = userAgent;
    transfer.cookieJar = m_cookieJar->jar();
    transfer.temporaryDirectory = m_paths->temporaryDirectory();
    FileTransfer::configureShared(std::move(transfer));

    AjaxProxy::Options proxy;
    proxy.userAgent = userAgent;
    proxy.session = AjaxProxy::makeSession(userAgent, m_cookieJar->jar());
    proxy.sessionCookieName = m_requestProxy->sessionCookieName();
    m_ajaxProxy = AjaxProxy::create(std::move(proxy));
    m_ajaxProxy->registerWith(*m_requestProxy);
}

void Application::setupLogging() {
    const char* level = std::getenv("PASSEPARTOUT_LOG");
    log::Setup setup;
    setup.fileLogDirectory = m_paths->logDirectory();
    setup.debugger = log::debuggerStateNow();
    setup.forceDebugLevels = level && std::string(level) == "debug";
    createPrivateDirectory(setup.fileLogDirectory);
    log::setup(setup);
    log::warning("Logging On");
}

// "_file" hands out the container's own files (the private temporary directory with renditions,
// icons and rendered text; the page's file storage) and, through the image library, retained
// copies and the pictures of folders the user granted. Nothing else.
bool Application::mayServeFile(const std::filesystem::path& canonicalPath) const {
    for (const auto& root : m_servableRoots) {
        if (isBelow(canonicalPath, root)) return true;
    }
    auto library = std::atomic_load(&m_imageLibrary);
    return library && library->isServable(canonicalPath);
}

void Application::buildWebObjects() {
    m_desktop = std::make_unique<DesktopServices>(G_APPLICATION(m_application.get()), *m_window, *m_bundle);
    m_desktop->cookieRemover = [this](const std::string& url, const std::string& name) {
        m_cookieJar->removeCookies(url, name);
    };
    m_desktop->quit = [this] { quitAfterSavingWebData(); };
    m_modalEnvironment.bundle = m_bundle.get();
    m_modalEnvironment.settings = m_settings.get();
    m_modalEnvironment.session = m_networkSession.get();
    m_modalEnvironment.userAgent = userAgentText(*m_bundle);
    m_modalEnvironment.sessionCookieName = m_requestProxy->sessionCookieName();
    m_modalEnvironment.windows = [this] { return std::vector<Window*>{m_window.get()}; };
    ImageLibraryConfiguration images;
    images.temporaryDirectory = m_paths->temporaryDirectory();
    images.bookmarksDirectory = m_paths->applicationSupport("Bookmarks");
    images.deletedBookmarksDirectory = m_paths->applicationSupport("Bookmarks/deleted").value_or("");
    images.retainedImagesDirectory = m_paths->applicationSupport("Retained Images").value_or("");
    if (testMode()) {
        const auto scratch = m_paths->temporaryDirectory() / "test-mode";
        images.bookmarksDirectory = scratch / "Bookmarks";
        images.deletedBookmarksDirectory = scratch / "Bookmarks" / "deleted";
        images.retainedImagesDirectory = scratch / "Retained Images";
        for (const auto& directory :
             {*images.bookmarksDirectory, images.deletedBookmarksDirectory, images.retainedImagesDirectory}) {
            createPrivateDirectory(directory);
        }
    }
    const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
    images.picturesDirectory =
        pictures ? std::filesystem::path(pictures) : std::filesystem::path(g_get_home_dir()) / "Pictures";
    images.settings = m_settings.get();
    images.software = m_bundle->name() + " " + m_bundle->shortVersion();
    images.folderIconProvider = themeFolderIconProvider();
    images.downloader = std::make_shared<TransferDownloader>();
    images.folderChooser = std::make_shared<GtkFolderChooser>([this] { return m_window->gtkWindow(); });
    std::atomic_store(&m_imageLibrary, std::make_shared<ImageLibrary>(ImageLibraryContext::create(std::move(images))));
    installFolderDrop(GTK_WIDGET(m_window->gtkWindow()), [this](std::vector<std::filesystem::path> folders) {
        if (auto added = m_imageLibrary->platformLibrary().fileSystemSource()->addFolders(folders); !added) {
            log::error("Could not add the dropped folders");
        }
    });

    auto files = FileWebObject::create(*StorageEnvironment::shared(), FileTransfer::shared(),
                                       [this](const std::vector<std::string>& types, bool multiple,
                                              std::function<void(std::vector<std::filesystem::path>)> completion) {
                                           chooseFiles(m_window->gtkWindow(), types, multiple, std::move(completion));
                                       });
    if (!files) stop(files.error());

    WebObjectParts parts;
    parts.general = m_desktop.get();
    parts.closeManager = &m_closeManager;
    parts.settings = m_settings.get();
    parts.notifications = &NotificationCenter::shared();
    parts.imageLibrary = m_imageLibrary;
    parts.files = files.value();
    parts.textRenderer = std::make_shared<VQTextRenderer>(m_paths->temporaryDirectory());
    parts.bundle = m_bundle;
    parts.displayScaleFactor = [this] { return displayScaleFactor(); };
    parts.modal = m_modalEnvironment;
    parts.updates = []() -> IncrementalUpdateManager& { return IncrementalUpdateManager::shared(); };
    m_webObjects = buildWebObjectRegistry(parts);
    // Quitting closes the modal window too.
    for (const auto& object : m_webObjects) {
        if (auto webview = std::dynamic_pointer_cast<WebviewWebObject>(object)) m_webviewWebObject = webview;
    }
    auto messageHandler = MessageHandler::create(m_webObjects);
    if (!messageHandler) stop(messageHandler.error());
    m_messageHandler = std::move(messageHandler).value();
}

double Application::displayScaleFactor() const {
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
    if (m_closeManager.reallyClose) {
        quitAfterSavingWebData();
        return;
    }
    m_closeManager.requestClose();
}

// WebKit writes the page's local storage from its network process, a little after the page
// changed it: an item is written in a transaction that is committed half a second after the first
// change (and lost when the process ends before). Quitting at once lost what the page stored right
// before it asked to quit. So the web views are closed first, then the application waits until the
// website data manager answers a request for the stored data (it comes after the changes queued
// before it), then for the commit window, and quits; five seconds at most in all.
namespace {
constexpr auto kStorageCommitWindow = std::chrono::milliseconds(750);
constexpr auto kLongestQuitWait = std::chrono::seconds(5);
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
    mainqueue::postAfter(kLongestQuitWait, [quit] { quit("the web data did not answer in time"); });
    const auto types =
        static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_LOCAL_STORAGE | WEBKIT_WEBSITE_DATA_COOKIES);
    webkit_website_data_manager_fetch(
        webkit_network_session_get_website_data_manager(m_networkSession.get()), types, nullptr, finishAsync,
        asyncUserData([quit](GObject* source, GAsyncResult* result) {
            GList* data =
                webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
            g_list_free_full(data, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
            mainqueue::postAfter(kStorageCommitWindow, [quit] { quit("web data saved"); });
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
    m_window->onCloseRequest = [this] { m_closeManager.requestClose(); };

    // 3: crash reports, when the bundle configures a secret.
    m_selfUpdateDialogs = std::make_unique<SelfUpdateDialogs>(*m_bundle, [this] { return m_window->gtkWindow(); });
    if (auto pending = m_paths->applicationSupport("CrashReports")) {
        CrashReportManager::Configuration crashes;
        crashes.bundle = m_bundle.get();
        crashes.ui = m_selfUpdateDialogs.get();
        crashes.pendingDirectory = *pending;
        CrashReportManager::shared().startCrashReports(FileLogger::application(), crashes);
    }
    installActions();

    // The local server: "_webapp" from the bundle, "_file" from our own directories only.
    const auto webapp = m_bundle->resourcePath("index", "html", "sync/webapp");
    if (!webapp) stop("The bundle " + m_bundle->root().string() + " has no sync/webapp/index.html");
    std::error_code ignored;
    for (const auto& root : {m_paths->temporaryDirectory(), m_paths->applicationSupport("File Storage").value_or("")}) {
        if (!root.empty()) m_servableRoots.push_back(std::filesystem::weakly_canonical(root, ignored));
    }
    RequestProxy::Options serverOptions;
    serverOptions.settings = m_settings.get();
    serverOptions.webappDirectory = webapp->parent_path();
    serverOptions.fileAccess = [this](const std::filesystem::path& path) { return mayServeFile(path); };
    WebKitNetworkSession* session = m_networkSession.get();
    serverOptions.cleanWebviewCache = [session] { WebviewManager::cleanWebviewCache(session); };
    // Asked for while the server starts, before any web view exists.
    serverOptions.cleanUp = [session] { WebviewManager::cleanUp(session); };
    m_requestProxy = std::make_unique<RequestProxy>(std::move(serverOptions));
    if (auto started = m_requestProxy->start(); !started)
        stop("Could not start the local web server: " + started.error());
    setUpNetwork();
    openStorage();

    buildWebObjects();

    // 4: the web view host and the start page.
    m_reachability = std::make_unique<ReachabilityCompat>();
    WebviewManager::Dependencies deps;
    deps.bundle = m_bundle.get();
    deps.networkSession = m_networkSession.get();
    deps.messageHandler = m_messageHandler;
    deps.serverPort = [this] { return m_requestProxy->port(); };
    deps.sessionCookieName = m_requestProxy->sessionCookieName();
    deps.sessionCookieValue = m_requestProxy->sessionCookieValue();
    deps.openInSystemBrowser = [this](const std::string& url) { m_desktop->openURL(url); };
    if (const char* driver = std::getenv("PASSEPARTOUT_TEST_DRIVER"); driver && testMode()) {
        // End-to-end tests of a real bundle: a script of the test drives its page as a user would.
        if (auto script = readFile(driver)) {
            deps.driverScripts.push_back(std::move(*script));
        } else {
            log::error("The test driver script {} cannot be read", driver);
        }
    }
    deps.values.shortVersion = [this] { return m_bundle->shortVersion(); };
    deps.values.buildNumber = [this] { return m_bundle->buildNumber(); };
    deps.values.locale = [] { return currentLocaleIdentifier(); };
    deps.values.proxyURL = [this] { return m_requestProxy->baseURL() + "/__veq_proxy/"; };
    deps.values.hasReachabilityMonitor = [this] { return m_reachability->hasMonitor(); };
    deps.values.reachability = [this] { return m_reachability->status(); };
    deps.values.currentTimeStamp = [this] { return m_settings->integerValue(settings::kCurrentTimeStamp); };
    m_webviewManager = std::make_unique<WebviewManager>(std::move(deps));
    m_window->setContent(GTK_WIDGET(m_webviewManager->webview()));
    m_printManager = std::make_unique<PrintManager>(
        *m_webviewManager, m_networkSession.get(), [this] { return m_webviewManager->startPageURL(); },
        [this] { return m_window->gtkWindow(); });
    m_webviewManager->loadStartPage();

    // 5-6: title and branding colour.
    m_window->setTitle(m_bundle->name());
    if (auto color = m_bundle->brandingValue("meta.osx-title-bar-color")) {
        m_window->setBackgroundColor(colorFromHex(*color));
    }
    gtk_window_present(m_window->gtkWindow());

    // 7: the application menu, built when the page reports its start.
    ContainerActions actions;
    actions.about = [this] { showAboutDialog(); };
    actions.minimize = [this] { gtk_window_minimize(m_window->gtkWindow()); };
    actions.quit = [this] { requestTermination(); };
    actions.edit = [this](const char* command) {
        if (WebKitWebView* view = m_webviewManager->webview()) webkit_web_view_execute_editing_command(view, command);
    };
    // Ctrl+Q asks the page to close, once the page has let the key go.
    m_shortcuts = std::make_unique<KeyShortcuts>(m_window->gtkWindow(), *m_webviewManager);
    m_shortcuts->add("<Primary>q", "app.quit");
    m_menuController = std::make_unique<MenuController>(*m_bundle, *m_webviewManager, m_application.get(),
                                                        m_window->menuBar(), *m_shortcuts, std::move(actions));
    if (const char* item = std::getenv("PASSEPARTOUT_E2E_MENU"); item && testMode()) scheduleMenuSelfTest(item);

    // 8: the self-update manager checks on start-up and on "updateApplication".
    SelfUpdateManager::Configuration updates;
    updates.bundle = m_bundle.get();
    updates.settings = m_settings.get();
    updates.ui = m_selfUpdateDialogs.get();
    updates.downloadDirectory = m_paths->temporaryDirectory() / "Updates";
    SelfUpdateManager::shared().setup(updates);

    // 9: the settings file must exist by now (the server has remembered its port in it).
    checkSettingsFile();

    // 10: the modal web view at launch.
    mainqueue::postAfter(std::chrono::seconds(1), [this] { openLaunchModalWebView(); });

    // 11: reachability.
    m_reachability->startListening();
}

void Application::openLaunchModalWebView() {
    auto page = m_bundle->resourcePath("index", "html", "sync/modalWebView");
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
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), m_bundle->name().c_str());
    const std::string version = m_bundle->shortVersion() + " (" + m_bundle->buildNumber() + ")";
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), version.c_str());
    gtk_window_present(GTK_WINDOW(about));
}

void Application::checkSettingsFile() {
    if (m_settings->fileExists()) return;
    showQuitAlert(m_bundle->localized("platform.alert.brokenSettings"));
}

void Application::showQuitAlert(const std::string& message) {
    GtkWindow* keyWindow = m_window ? m_window->gtkWindow() : nullptr;
    if (!keyWindow) return;
    GtkWidget* alert = gtk_message_dialog_new(keyWindow, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                              m_bundle->localized("platform.alert.warning").c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(alert), m_bundle->localized("platform.alert.button").c_str(), GTK_RESPONSE_OK);
    g_signal_connect(alert, "response", G_CALLBACK(+[](GtkDialog* dialog, int, gpointer data) {
                         auto* self = static_cast<Application*>(data);
                         gtk_window_destroy(GTK_WINDOW(dialog));
                         self->m_closeManager.reallyClose = true;
                         self->requestTermination();
                     }),
                     this);
    gtk_window_present(GTK_WINDOW(alert));
}

}  // namespace pp::app
