#include "core/container/Container.h"

#include "base/NotificationCenter.h"
#include "base/SerialQueue.h"
#include "base/Try.h"
#include "core/catalogues/DigikamLibrary.h"
#include "core/catalogues/MediaIndex.h"
#include "core/catalogues/MediaLibrarySource.h"
#include "core/catalogues/PhotoCatalogueSource.h"
#include "core/catalogues/WebcamFolderSource.h"
#include "core/file/FileWebObject.h"
#include "core/general/GeneralWebObject.h"
#include "core/general/NotificationsWebObject.h"
#include "core/images/Downloader.h"
#include "core/images/ImageLibrary.h"
#include "core/images/PictureWebObject.h"
#include "core/loadsave/LoadSaveURLHandler.h"
#include "core/project/ProjectManager.h"
#include "core/project/ProjectWebObject.h"
#include "core/proxy/AjaxProxy.h"
#include "core/proxy/CookieJar.h"
#include "core/server/RequestProxy.h"
#include "core/storage/LocalStorageController.h"
#include "core/storage/MultiLevelFileStorage.h"
#include "core/storage/StorageEnvironment.h"
#include "core/text/TextWebObject.h"
#include "core/transfer/FileTransfer.h"
#include "core/update/IncrementalUpdateManager.h"
#include "core/update/UpdateWebObject.h"
#include "core/update/UpdatedBundleInstaller.h"

#include <glib.h>

#include <atomic>
#include <cstdlib>

namespace pp {
namespace {

bool isBelow(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto pathIt = path.begin();
    for (auto rootIt = root.begin(); rootIt != root.end(); ++rootIt, ++pathIt) {
        if (rootIt->empty()) continue;  // trailing separator
        if (pathIt == path.end() || *pathIt != *rootIt) return false;
    }
    return true;
}

// The image library's downloads go through the container's file transfer.
class TransferDownloader : public Downloader {
public:
    explicit TransferDownloader(FileTransfer& transfer) : m_transfer(transfer) {}
    void download(const std::string& url, const std::map<std::string, std::string>& headerFields,
                  const std::filesystem::path& destination,
                  std::function<void(std::optional<GeneralError>)> done) override {
        // The transfer answers on the main queue; the request keeps itself alive until then.
        m_transfer.downloadFile(url, destination, HeaderFields(headerFields), std::nullopt, nullptr, std::move(done));
    }

private:
    FileTransfer& m_transfer;
};

Failure<LaunchFailure> failure(std::string message) {
    return fail(LaunchFailure{std::move(message)});
}

}  // namespace

std::string userAgentText(const Bundle& bundle) {
    return "veqosx.default." + bundle.identifier() + "/" + bundle.shortVersion() + "." + bundle.buildNumber();
}

Container::Container(ContainerConfiguration configuration, Desktop& desktop)
    : m_configuration(std::move(configuration)), m_desktop(desktop) {
    if (!m_configuration.notifications) m_configuration.notifications = &NotificationCenter::shared();
    m_bundle = std::make_shared<Bundle>(m_configuration.bundleRoot, m_configuration.language);
    m_paths = std::make_unique<AppPaths>(m_bundle->identifier());
    m_settings = std::make_unique<DeviceStorageManager>(m_paths->settingsFile());
    m_userAgent = userAgentText(*m_bundle);
}

Container::~Container() {
    // The server's threads call into the storages, the proxy and the image library.
    if (m_server) m_server->stop();
}

Result<void, LaunchFailure> Container::launch() {
    if (std::exchange(m_launched, true)) return {};
    PP_TRY(startServer());
    PP_TRY(setUpNetwork());
    PP_TRY(openStorage());
    openImageLibrary();
    return buildWebObjects();
}

// The local server: "_webapp" from the bundle, "_file" from our own directories only.
Result<void, LaunchFailure> Container::startServer() {
    const auto webapp = m_bundle->resourcePath("index", "html", "sync/webapp");
    if (!webapp) return failure("The bundle " + m_bundle->root().string() + " has no sync/webapp/index.html");
    std::error_code ignored;
    for (const auto& root : {m_paths->temporaryDirectory(), m_paths->applicationSupport("File Storage").value_or("")}) {
        if (!root.empty()) m_servableRoots.push_back(std::filesystem::weakly_canonical(root, ignored));
    }
    RequestProxy::Options options;
    options.settings = m_settings.get();
    options.address = m_configuration.serverAddress;
    options.webappDirectory = webapp->parent_path();
    options.fileAccess = [this](const std::filesystem::path& path) { return mayServeFile(path); };
    options.temporaryDirectory = m_paths->temporaryDirectory();
    options.cleanWebviewCache = [this] { m_desktop.cleanWebviewCache(); };
    // Asked for while the server starts, before any web view exists.
    options.cleanUp = [this] { m_desktop.cleanUpWebsiteData(); };
    m_server = std::make_unique<RequestProxy>(std::move(options));
    PP_TRY_MAP(m_server->start(),
               [](const std::string& why) { return failure("Could not start the local web server: " + why); });
    return {};
}

// The shared cookie jar (kept across runs), the file transfer and the AJAX proxy on "__veq_proxy"
// with the load/save module behind its custom host.
Result<void, LaunchFailure> Container::setUpNetwork() {
    const auto support = m_paths->applicationSupport();
    if (!support) return failure("Could not create the application's directory in Application Support");
    m_cookieJar = std::make_unique<CookieJar>(*support / "Cookies.sqlite");
    FileTransfer::Options transfer;
    transfer.userAgent = m_userAgent;
    transfer.cookieJar = m_cookieJar->jar();
    transfer.temporaryDirectory = m_paths->temporaryDirectory();
    m_fileTransfer = std::make_unique<FileTransfer>(std::move(transfer));

    AjaxProxy::Options proxy;
    proxy.userAgent = m_userAgent;
    proxy.session = AjaxProxy::makeSession(m_userAgent, m_cookieJar->jar());
    proxy.sessionCookieName = m_server->sessionCookieName();
    // The page's own project files, answered from the load/save folder below Pictures.
    proxy.customHosts = {
        {kLoadSaveHost, std::make_shared<LoadSaveURLHandler>(m_configuration.picturesDirectory, m_bundle->name())}};
    m_ajaxProxy = AjaxProxy::create(std::move(proxy));
    m_ajaxProxy->registerWith(*m_server);
    return {};
}

// The layered storage behind "_data": files the page wrote, "update.db", the bundle's database;
// then the incremental update over the updated bundle.
Result<void, LaunchFailure> Container::openStorage() {
    const auto locations = PP_TRY_MAP(StorageLocations::forApplication(*m_bundle, *m_paths), failure);
    m_storage = PP_TRY_MAP(StorageEnvironment::open(locations), failure);
    m_fileStorage = PP_TRY_MAP(MultiLevelFileStorage::create(*m_storage), failure);
    m_localStorage = std::make_shared<LocalStorageController>(m_fileStorage);
    m_localStorage->registerRoute(*m_server);

    IncrementalUpdateManager::Configuration updates;
    updates.baseDirectory = m_storage->locations().updateDirectory;
    updates.temporaryDirectory = m_paths->temporaryDirectory();
    updates.settings = m_settings.get();
    updates.bundleVersion = m_bundle->shortVersion();
    updates.installer =
        std::make_shared<UpdatedBundleInstaller>(m_storage->updatedBundle(), m_storage->applicationBundle());
    updates.transfer = m_fileTransfer.get();
    // A vendor who signs the file maps names the key; a key that cannot be read must not leave
    // the maps unchecked.
    if (const auto signingKey = m_bundle->infoValue(kContentSigningKeyInfoKey); !signingKey.empty()) {
        auto key = decodePublicKey(signingKey);
        if (!key) {
            return failure(std::string("The bundle's ") + kContentSigningKeyInfoKey +
                           " is not usable: " + std::string(describe(key.error())));
        }
        updates.contentSigningKey = key.value();
    }
    // How long a newly installed web application has to give its start-up signal; a slow test
    // machine or a vendor's heavy page may need another limit.
    if (const char* seconds = std::getenv("PASSEPARTOUT_STARTUP_PROBATION_SECONDS")) {
        if (const double value = std::atof(seconds); value > 0) {
            updates.startUpProbation = std::chrono::milliseconds(static_cast<int64_t>(value * 1000));
        }
    }
    // The version check runs now, before the start page loads: after an upgrade, files installed
    // for the previous version must not be served, and the page must start with the right
    // "currentTimeStamp".
    m_updates = std::make_unique<IncrementalUpdateManager>(std::move(updates));
    return {};
}

void Container::openImageLibrary() {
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
    images.picturesDirectory = m_configuration.picturesDirectory;
    images.settings = m_settings.get();
    images.notifications = m_configuration.notifications;
    images.software = m_bundle->name() + " " + m_bundle->shortVersion();
    images.folderIconProvider = m_desktop.folderIconProvider();
    images.downloader = std::make_shared<TransferDownloader>(*m_fileTransfer);
    images.folderChooser = m_desktop.folderChooser();
    auto context = ImageLibraryContext::create(std::move(images));
    // The user's photo catalogue comes first among the picture sources when there is one.
    // Shotwell's first, then digiKam's.
    auto asker = [this](const std::string& name, std::function<void(std::optional<bool>)> answer) {
        m_desktop.askPhotoCatalogueConsent(name, std::move(answer));
    };
    auto catalogue =
        makePhotoCatalogueSource(context, shotwellLibraryCandidates(g_get_user_data_dir(), g_get_home_dir()), asker);
    if (!catalogue) {
        catalogue = makeDigikamCatalogueSource(
            context, digikamConfigCandidates(g_get_user_config_dir(), g_get_home_dir()), asker);
    }
    // Without one, the media library: the desktop's media index, and the webcam folders below
    // Pictures as its photo booth source.
    std::shared_ptr<ImageSource> photos = catalogue;
    std::shared_ptr<MediaLibrarySource> mediaLibrary;
    if (!photos) {
        std::shared_ptr<WebcamFolderSource> webcam;
        if (m_configuration.picturesDirectory) {
            webcam = std::make_shared<WebcamFolderSource>(context, *m_configuration.picturesDirectory);
        }
        mediaLibrary = MediaLibrarySource::create(context, std::make_shared<MediaIndex>(), std::move(webcam));
        photos = mediaLibrary;
    }
    std::atomic_store(&m_imageLibrary, std::make_shared<ImageLibrary>(context, photos));
    if (catalogue) {
        m_photoCatalogue = catalogue;
        catalogue->startMonitoring();
        catalogue->requestConsent();
    }
    if (mediaLibrary) mediaLibrary->start();
}

// "_file" hands out the container's own files (the private temporary directory with renditions,
// icons and rendered text; the page's file storage) and, through the image library, retained
// copies and the pictures of folders the user granted. Nothing else.
bool Container::mayServeFile(const std::filesystem::path& canonicalPath) const {
    for (const auto& root : m_servableRoots) {
        if (isBelow(canonicalPath, root)) return true;
    }
    auto library = std::atomic_load(&m_imageLibrary);
    return library && library->isServable(canonicalPath);
}

// Project archives: pictures come from and go to the container's image library; the panels are
// the desktop's.
std::shared_ptr<ProjectManager> Container::makeProjectManager() {
    ProjectManager::Configuration projects;
    projects.imageLibrary = m_imageLibrary;
    projects.temporaryDirectory = m_paths->temporaryDirectory();
    projects.loadSaveFolder = loadSaveFolder(m_configuration.picturesDirectory, m_bundle->name());
    projects.savePanel = [this](const std::string& proposedName,
                                std::function<void(std::optional<std::filesystem::path>)> completion) {
        m_desktop.chooseSaveFile(m_bundle->localized("platform.alert.save"), proposedName, kProjectFileExtension,
                                 std::move(completion));
    };
    projects.openPanel = [this](std::function<void(std::optional<std::filesystem::path>)> completion) {
        m_desktop.chooseFiles({kProjectFileExtension}, false,
                              [completion = std::move(completion)](std::vector<std::filesystem::path> chosen) {
                                  if (chosen.empty()) return completion(std::nullopt);
                                  completion(chosen.front());
                              });
    };
    return std::make_shared<ProjectManager>(std::move(projects));
}

// The bridge's registry: every web object the page can call, in its fixed order.
Result<void, LaunchFailure> Container::buildWebObjects() {
    auto chooseFiles = [this](const std::vector<std::string>& types, bool multiple,
                              std::function<void(std::vector<std::filesystem::path>)> completion) {
        m_desktop.chooseFiles(types, multiple, std::move(completion));
    };
    // The page reads and uploads by path only what "_file" may hand out, and what the user chose
    // in the open panel.
    auto mayRead = [this](const std::filesystem::path& path) { return mayServeFile(path); };
    auto files =
        std::make_shared<FileWebObject>(m_fileStorage, *m_fileTransfer, std::move(chooseFiles), std::move(mayRead));

    NotificationCenter& notifications = *m_configuration.notifications;
    m_webObjects = {
        std::make_shared<GeneralWebObject>(m_desktop.generalManager(), m_closeManager, *m_settings, notifications),
        std::make_shared<PictureWebObject>(m_imageLibrary),
        files,
        std::make_shared<TextWebObject>(std::make_shared<VQTextRenderer>(m_paths->temporaryDirectory()),
                                        std::make_shared<SerialQueue>("text"), m_bundle,
                                        [this] { return m_desktop.displayScaleFactor(); }),
        m_desktop.makeModalWebViewObject(m_server->sessionCookieName()),
        std::make_shared<NotificationsWebObject>(notifications),
        std::make_shared<UpdateWebObject>(*m_updates),
        std::make_shared<OrientationWebObject>(),
        std::make_shared<ProjectWebObject>(makeProjectManager()),
    };
    m_messageHandler = PP_TRY_MAP(MessageHandler::create(m_webObjects), failure);
    return {};
}

}  // namespace pp
