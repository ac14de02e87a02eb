#pragma once

// The composition root: the container's subsystems, owned as members and built in one place, in
// the launch order, from a configuration and the desktop the container runs on.
//
// Construction makes the bundle, the paths and the settings store. `launch` then builds, in this
// order: the local server (on its remembered port), the cookie jar, the file transfer and the
// AJAX proxy, the storage environment with the layered storage behind "_data", the incremental
// update manager (its version check runs here, before any page loads), the image library, and
// the bridge's registry with its message handler. A failure that must end the program comes
// back as a value; nothing is left running then but what the destructor stops.
//
// Threads: construct, launch and destroy on the main thread. The server's callbacks run on its
// own threads (see docs/architecture.md).

#include "base/Bundle.h"
#include "base/Paths.h"
#include "base/Result.h"
#include "base/Settings.h"
#include "core/bridge/MessageHandler.h"
#include "core/bridge/WebObject.h"
#include "core/general/CloseManager.h"
#include "core/images/FolderChooser.h"
#include "core/images/ImageLibraryContext.h"
#include "core/server/RequestProxy.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pp {

class AjaxProxy;
class CookieJar;
class FileTransfer;
class GeneralManager;
class ImageLibrary;
class IncrementalUpdateManager;
class LocalStorageController;
class MultiLevelFileStorage;
class NotificationCenter;
class PhotoCatalogueSource;
class ProjectManager;
class StorageEnvironment;

// What the container asks of the desktop it runs on: the GTK shell implements it, tests implement
// it without a display. Every hook is called on the main thread, the first ones during `launch`.
class Desktop {
public:
    virtual ~Desktop() = default;

    // The desktop side of the "general" web object (toasts, banners, badge, browser, progress).
    virtual GeneralManager& generalManager() = 0;
    // The open panel of the "file" web object: calls the completion once, with no paths when
    // cancelled.
    virtual void chooseFiles(const std::vector<std::string>& types, bool multiple,
                             std::function<void(std::vector<std::filesystem::path>)> completion) = 0;
    // The save panel of project exports: titled `title`, proposing `proposedName` with the
    // file type `extension`. Calls the completion once with the chosen file (with that
    // extension), or with none when cancelled.
    virtual void chooseSaveFile(const std::string& title, const std::string& proposedName, const std::string& extension,
                                std::function<void(std::optional<std::filesystem::path>)> completion) = 0;
    // The image library's folder chooser and folder icons.
    virtual std::shared_ptr<FolderChooser> folderChooser() = 0;
    virtual FolderIconProvider folderIconProvider() = 0;
    // The scale of the main window's display, asked for when text is rendered.
    virtual double displayScaleFactor() = 0;
    // The "webview" web object (the modal web window). `sessionCookieName` is the local server's
    // session cookie, which must never be copied to another host.
    virtual std::shared_ptr<WebObject> makeModalWebViewObject(const std::string& sessionCookieName) = 0;
    // Asked for by the local server while it starts: before each start the web views' caches are
    // cleared; after a failed start on the remembered port all website data is removed.
    virtual void cleanWebviewCache() = 0;
    virtual void cleanUpWebsiteData() = 0;
    // Asks the user once whether the container may show their photo catalogue (`catalogueName`,
    // "Shotwell"): true when allowed, false when refused, none when the question went unanswered
    // (it is asked again at the next start). Desktops that cannot ask answer none.
    virtual void askPhotoCatalogueConsent(const std::string& catalogueName,
                                          std::function<void(std::optional<bool>)> answer) {
        (void)catalogueName;
        answer(std::nullopt);
    }
};

struct ContainerConfiguration {
    // The bundle directory and the language of its localised texts.
    std::filesystem::path bundleRoot;
    std::string language = "en";
    // The user's Pictures folder, offered by the image library; none when there is none.
    std::optional<std::filesystem::path> picturesDirectory;
    // Where the page's notifications are posted.
    NotificationCenter* notifications = nullptr;
    // The local server's loopback address: the installation's own (the page's origin and its
    // cookies apart from every other local service; the desktop application's choice), or the
    // shared 127.0.0.1, which clients without the settings can find.
    LoopbackAddress serverAddress = LoopbackAddress::shared;
};

// Why the container cannot run. The text is logged and printed as it stands.
struct LaunchFailure {
    std::string message;
};

// The user agent of every request the container makes or the web view sends.
std::string userAgentText(const Bundle& bundle);

class Container {
public:
    Container(ContainerConfiguration configuration, Desktop& desktop);
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    // Builds and starts the subsystems (once). A failure ends the launch where it happened.
    Result<void, LaunchFailure> launch();

    // Available from construction.
    const Bundle& bundle() const { return *m_bundle; }
    const std::shared_ptr<Bundle>& sharedBundle() const { return m_bundle; }
    const AppPaths& paths() const { return *m_paths; }
    DeviceStorageManager& settings() { return *m_settings; }
    CloseManager& closeManager() { return m_closeManager; }
    const std::string& userAgent() const { return m_userAgent; }

    // Available once `launch` succeeded.
    RequestProxy& server() { return *m_server; }
    CookieJar& cookieJar() { return *m_cookieJar; }
    FileTransfer& fileTransfer() { return *m_fileTransfer; }
    const std::shared_ptr<StorageEnvironment>& storage() const { return m_storage; }
    IncrementalUpdateManager& updates() { return *m_updates; }
    const std::shared_ptr<ImageLibrary>& imageLibrary() const { return m_imageLibrary; }
    // The user's photo catalogue (Shotwell's, digiKam's) when there is one.
    const std::shared_ptr<PhotoCatalogueSource>& photoCatalogue() const { return m_photoCatalogue; }
    // The bridge's registry, in its fixed order, and the handler that dispatches to it.
    const std::vector<std::shared_ptr<WebObject>>& webObjects() const { return m_webObjects; }
    const std::shared_ptr<MessageHandler>& messageHandler() const { return m_messageHandler; }

private:
    Result<void, LaunchFailure> startServer();
    Result<void, LaunchFailure> setUpNetwork();
    Result<void, LaunchFailure> openStorage();
    void openImageLibrary();
    Result<void, LaunchFailure> buildWebObjects();
    std::shared_ptr<ProjectManager> makeProjectManager();
    bool mayServeFile(const std::filesystem::path& canonicalPath) const;

    ContainerConfiguration m_configuration;
    Desktop& m_desktop;
    std::shared_ptr<Bundle> m_bundle;
    std::unique_ptr<AppPaths> m_paths;
    std::unique_ptr<DeviceStorageManager> m_settings;
    std::string m_userAgent;
    CloseManager m_closeManager;
    bool m_launched = false;

    // Destroyed in the reverse order: the server is stopped first (in the destructor), the
    // transfer outlives everything that downloads through it.
    std::vector<std::filesystem::path> m_servableRoots;
    std::unique_ptr<RequestProxy> m_server;
    std::unique_ptr<CookieJar> m_cookieJar;
    std::unique_ptr<FileTransfer> m_fileTransfer;
    std::shared_ptr<AjaxProxy> m_ajaxProxy;
    std::shared_ptr<StorageEnvironment> m_storage;
    // Built once: the "_data" route serves it and the "file" web object reads and writes it.
    std::shared_ptr<MultiLevelFileStorage> m_fileStorage;
    std::shared_ptr<LocalStorageController> m_localStorage;
    std::unique_ptr<IncrementalUpdateManager> m_updates;
    std::shared_ptr<ImageLibrary> m_imageLibrary;  // read by the server's threads: atomic access
    std::shared_ptr<PhotoCatalogueSource> m_photoCatalogue;
    std::vector<std::shared_ptr<WebObject>> m_webObjects;
    std::shared_ptr<MessageHandler> m_messageHandler;
};

}  // namespace pp
