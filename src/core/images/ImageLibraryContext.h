#pragma once

// What every part of the image library shares: its directories, the settings store, the
// renderer, the grant store, the worker pool and the registry of running folder listings.
// Created once by whoever builds an image library (the application passes its real directories,
// tests temporary ones). Immutable after creation apart from its thread-safe members; any thread.

#include "base/WorkPool.h"
#include "core/images/BookmarkAccess.h"
#include "core/images/Downloader.h"
#include "core/images/FolderChooser.h"
#include "core/images/ImageRenderer.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pp {

class DeviceStorageManager;
class NotificationCenter;

// PNG bytes of the icon the desktop shows for a folder, or none. Filled by the application layer
// from the icon theme; without it folders get a plain generated icon.
using FolderIconProvider = std::function<std::optional<std::string>(const std::filesystem::path& folder)>;

struct ImageLibraryConfiguration {
    std::filesystem::path temporaryDirectory;                 // private: renditions, icons, temporary files
    std::optional<std::filesystem::path> bookmarksDirectory;  // "Bookmarks"; none when it could not be made
    std::filesystem::path deletedBookmarksDirectory;          // "Bookmarks/deleted"
    std::filesystem::path retainedImagesDirectory;            // "Retained Images"
    std::optional<std::filesystem::path> picturesDirectory;   // the user's Pictures folder
    DeviceStorageManager* settings = nullptr;                 // "VQImageCacheVersion"
    // Where the library's changes are posted ("VQImageLibraryRootItemsDidChange"): the
    // container's centre; the process-wide one when none is given.
    NotificationCenter* notifications = nullptr;
    std::string software;  // "<bundle name> <short version>"
    FolderIconProvider folderIconProvider;
    std::shared_ptr<Downloader> downloader;
    std::shared_ptr<FolderChooser> folderChooser;
    unsigned workerThreads = 4;
};

class ImageLibraryContext {
public:
    static std::shared_ptr<ImageLibraryContext> create(ImageLibraryConfiguration configuration);

    const ImageLibraryConfiguration& configuration() const { return m_configuration; }
    // "imagesv2" in the temporary directory: the rendition cache root.
    const std::filesystem::path& imagesBaseURL() const { return m_imagesBase; }
    // "icons" in the temporary directory.
    std::filesystem::path iconsDirectory() const { return m_configuration.temporaryDirectory / "icons"; }

    const ImageRenderer& renderer() const { return m_renderer; }
    BookmarkAccess& bookmarks() { return m_bookmarks; }
    NotificationCenter& notifications() const { return *m_notifications; }
    const std::shared_ptr<WorkPool>& workPool() const { return m_workPool; }

    // Starts a listing of a folder and ends (cancels) the one running for the same identifier.
    // The answer turns true when a newer listing starts.
    std::shared_ptr<std::atomic<bool>> beginListing(const std::string& folderIdentifier);
    void endListing(const std::string& folderIdentifier, const std::shared_ptr<std::atomic<bool>>& token);

private:
    explicit ImageLibraryContext(ImageLibraryConfiguration configuration);

    ImageLibraryConfiguration m_configuration;
    NotificationCenter* m_notifications;
    std::filesystem::path m_imagesBase;
    ImageRenderer m_renderer;
    BookmarkAccess m_bookmarks;
    std::shared_ptr<WorkPool> m_workPool;
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> m_listings;
};

// Version of the on-disk rendition layout.
inline constexpr int64_t kImageCacheVersion = 1;

// Prepares the rendition cache root: checks "VQImageCacheVersion" once per process and root,
// empties the root when the version differs and records the current one. Returns false when the
// root cannot be made.
bool prepareImageCacheRoot(const std::filesystem::path& root, DeviceStorageManager* settings);

}  // namespace pp
