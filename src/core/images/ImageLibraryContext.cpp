/*
 * Builds the context shared by the image library and keeps its registry of running folder
 * listings. create starts the codecs before construction. The constructor then makes the temporary
 * directory and prepares the rendition cache root. Calls to beginListing and endListing pair up
 * per folder identifier. Each begin flags the token of the previous listing for that identifier.
 */
#include "core/images/ImageLibraryContext.h"

#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "core/images/ImageCodecs.h"

#include <set>

namespace pp {

bool prepareImageCacheRoot(const std::filesystem::path& root, DeviceStorageManager* settings) {
    // These statics are shared by every context in the process, so each root is version-checked
    // once even when several contexts use it.
    static std::mutex mutex;
    static std::set<std::filesystem::path> checked;
    std::lock_guard lock(mutex);
    if (!checked.count(root)) {
        // Without a settings store the version reads as 0, which differs from kImageCacheVersion
        // (1). The root is then emptied on its first preparation in each process, and nothing
        // records the version.
        const int64_t version = settings ? settings->integerValue(settings::kImageCacheVersion) : 0;
        if (version != kImageCacheVersion) {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
            if (settings) settings->setInteger(settings::kImageCacheVersion, kImageCacheVersion);
        }
        checked.insert(root);
    }
    // This runs on every call, not just the first, so a root removed since then is made again.
    if (!createPrivateDirectory(root)) {
        log::error("Error creating image base URL: {}", root.string());
        return false;
    }
    return true;
}

std::shared_ptr<ImageLibraryContext> ImageLibraryContext::create(ImageLibraryConfiguration configuration) {
    codecs::ensureStarted();
    // Loads the loader list and the content type database now rather than in the first listing.
    (void)codecs::isPictureFile("warm-up.jpg");
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<ImageLibraryContext>(new ImageLibraryContext(std::move(configuration)));
}

ImageLibraryContext::ImageLibraryContext(ImageLibraryConfiguration configuration)
    : m_configuration(std::move(configuration)),
      m_notifications(m_configuration.notifications ? m_configuration.notifications : &NotificationCenter::shared()),
      m_imagesBase(m_configuration.temporaryDirectory / "imagesv2"),
      m_renderer(m_configuration.temporaryDirectory, m_configuration.software),
      m_bookmarks(m_configuration.bookmarksDirectory, m_configuration.deletedBookmarksDirectory),
      m_workPool(std::make_shared<WorkPool>(m_configuration.workerThreads)) {
    createPrivateDirectory(m_configuration.temporaryDirectory);
    // A failure is logged inside and otherwise ignored here.
    prepareImageCacheRoot(m_imagesBase, m_configuration.settings);
}

std::shared_ptr<std::atomic<bool>> ImageLibraryContext::beginListing(const std::string& folderIdentifier) {
    auto token = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(m_mutex);
    auto& running = m_listings[folderIdentifier];
    // Setting the old token to true tells the listing already running for this folder to stop.
    if (running) running->store(true);
    running = token;
    return token;
}

void ImageLibraryContext::endListing(const std::string& folderIdentifier,
                                     const std::shared_ptr<std::atomic<bool>>& token) {
    std::lock_guard lock(m_mutex);
    auto found = m_listings.find(folderIdentifier);
    // The entry is erased only if it still holds the caller's token. An older listing that ends
    // after a newer one began must not remove the newer one's entry.
    if (found != m_listings.end() && found->second == token) m_listings.erase(found);
}

}  // namespace pp
