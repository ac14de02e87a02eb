/*
 * Resolves a folder at or below a granted folder, then lists, counts, watches and removes it,
 * keeping every read inside the granted root. `url()` asks the bookmark store for the granted
 * root, checks the relative path with `pathBelow`, and caches the result under a mutex. `items`
 * hands the listing to the work pool with a cancel flag from the context. `runListing` feeds
 * entries to an `ItemSlicer`, building child folders through `create` and pictures as
 * `FileSystemImage` objects. `isListableEntry` is the one filter shared by listing and counting.
 */
#include "core/images/FileSystemFolder.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/NotificationCenter.h"
#include "base/Try.h"
#include "core/images/FileSystemImage.h"
#include "core/images/ImageIdentifier.h"
#include "core/images/ImageLibrary.h"
#include "core/images/ImageLibraryContext.h"
#include "core/images/WatchController.h"

#include <glib.h>

namespace pp {

// The relative path is checked name by name before the disk is touched. "a/b" passes, while
// "a//b", "a/./b", "../x" and "a/" give an empty or dot component and are refused. `canonical`
// then resolves symbolic links and fails on a missing target, so the target must exist and really
// lie inside root. The candidate is returned as built, not canonicalised, so link names stay in
// the path.
std::optional<std::filesystem::path> pathBelow(const std::filesystem::path& root, const std::string& relativePath) {
    // An empty relative path names the granted folder itself and is returned without checking that
    // it still exists.
    if (relativePath.empty()) return root;
    // A leading "/" is refused because `root / relativePath` with an absolute right side would
    // replace `root` entirely. A NUL character cannot occur in a file name.
    if (relativePath.front() == '/' || relativePath.find('\0') != std::string::npos) return std::nullopt;
    size_t start = 0;
    for (;;) {
        size_t slash = relativePath.find('/', start);
        auto component = std::string_view(relativePath)
                             .substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (component.empty() || component == "." || component == "..") return std::nullopt;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    auto candidate = root / relativePath;
    std::error_code error;
    auto canonical = std::filesystem::canonical(candidate, error);
    // `isWithin` compares canonical paths, so `root` must already be canonical, as the header
    // states for granted roots.
    if (error || !isWithin(canonical, root)) return std::nullopt;
    return candidate;
}

// Names starting with "." are hidden and left out. For a symbolic link the target is canonicalised
// and must lie inside `root`, so a link leading elsewhere, or a dangling one where `canonical`
// fails, is dropped. Other entries are accepted as they are, since they sit in the folder being
// listed.
bool isListableEntry(const std::filesystem::directory_entry& entry, const std::filesystem::path& root) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') return false;
    std::error_code error;
    if (entry.is_symlink(error)) {
        auto target = std::filesystem::canonical(entry.path(), error);
        if (error || !isWithin(target, root)) return false;
    }
    return true;
}

FileSystemFolder::FileSystemFolder(std::shared_ptr<ImageLibraryContext> context, std::string bookmarkName,
                                   std::string relativePath)
    : ImageFolder(std::move(context)),
      m_bookmarkName(std::move(bookmarkName)),
      m_relativePath(std::move(relativePath)) {}

// The bookmark name is checked before any path is built. Only a path that `is_directory`
// (following links) confirms yields a folder, so a revoked grant, a refused relative path or a
// vanished folder all give nullptr. The object is made with `new` because the constructor is
// private, which `make_shared` cannot reach.
std::shared_ptr<FileSystemFolder> FileSystemFolder::create(std::shared_ptr<ImageLibraryContext> context,
                                                           std::string bookmarkName, std::string relativePath) {
    if (!BookmarkAccess::isValidName(bookmarkName)) return nullptr;
    std::shared_ptr<FileSystemFolder> folder(
        new FileSystemFolder(std::move(context), std::move(bookmarkName), std::move(relativePath)));
    auto path = folder->url();
    std::error_code error;
    if (!path || !std::filesystem::is_directory(*path, error)) return nullptr;
    return folder;
}

// Bookmark "ABC" with relative path "x/y" gives the prefix followed by "+ABC+x/y". The root folder
// ends in "+" with nothing after it.
std::string FileSystemFolder::identifier() const {
    return std::string(identifier::kFileSystemSourcePrefix) + "+" + m_bookmarkName + "+" + m_relativePath;
}

// The first successful resolution is kept in `m_url` for the object's lifetime. Failures are not
// cached and are retried on the next call. The mutex keeps two threads from resolving at once.
std::optional<std::filesystem::path> FileSystemFolder::url() {
    std::lock_guard lock(m_mutex);
    if (m_url) return m_url;
    auto root = m_context->bookmarks().url(m_bookmarkName);
    if (!root) {
        log::error("Error resolving folder url: {}", root.error().description());
        return std::nullopt;
    }
    // A grant that resolves to no folder, without an error, is treated as missing and is not
    // logged.
    if (!root.value()) return std::nullopt;
    auto path = pathBelow(*root.value(), m_relativePath);
    if (!path) return std::nullopt;
    m_baseUrl = root.value();
    m_url = path;
    return m_url;
}

bool FileSystemFolder::urlIsValidFolder(const std::filesystem::path& path) {
    std::error_code error;
    // `status` follows symbolic links. A path that does not exist is not an error for `status`; it
    // just reports a non-directory. Other failures, such as a permission problem, are logged.
    auto status = std::filesystem::status(path, error);
    if (error) {
        log::error("Could not get resource values for folder: {}", error.message());
        return false;
    }
    return std::filesystem::is_directory(status);
}

std::optional<std::string> FileSystemFolder::name() {
    auto path = url();
    if (!path) return std::nullopt;
    // `g_filename_display_basename` turns the on-disk name into displayable UTF-8.
    GCharPtr display(g_filename_display_basename(path->c_str()));
    if (!display) return std::nullopt;
    return std::string(display.get());
}

// An existing cached icon file wins. Otherwise the configured provider is asked for PNG data, a
// generated icon is used when there is no provider or it answers empty, and `writeIcon` stores the
// result.
std::optional<std::filesystem::path> FileSystemFolder::icon() {
    auto path = url();
    if (!path) return std::nullopt;
    if (auto cached = iconCacheURL(CheckExists::yes); cached && cached.value()) return cached.value();
    std::optional<std::string> png;
    if (const auto& provider = m_context->configuration().folderIconProvider) png = provider(*path);
    if (!png || png->empty()) png = generatedFolderIcon();
    return writeIcon(*png);
}

// The lambda holds a shared pointer to the folder, so it lives until the work ends. `endListing`
// gets the same flag and runs after `runListing` returns on every path.
void FileSystemFolder::items(ItemsCallback completion) {
    auto cancelled = m_context->beginListing(identifier());
    auto self = std::static_pointer_cast<FileSystemFolder>(shared_from_this());
    m_context->workPool()->async([self, cancelled, completion = std::move(completion)] {
        self->runListing(cancelled, completion);
        self->m_context->endListing(self->identifier(), cancelled);
    });
}

void FileSystemFolder::runListing(const std::shared_ptr<std::atomic<bool>>& cancelled,
                                  const ItemsCallback& completion) {
    auto path = url();
    if (!path) return;
    // The granted root is resolved again here because `isListableEntry` needs it to judge where
    // symbolic links lead.
    auto root = m_context->bookmarks().url(m_bookmarkName);
    if (!root || !root.value()) return;

    ItemSlicer slicer(completion);
    std::error_code error;
    std::filesystem::directory_iterator entries(*path, error);
    if (error) {
        log::error("Problems creating directory enumerator: {} - {}", path->string(), error.message());
        slicer.finish();
        return;
    }
    // Children get paths relative to the granted root. Under "2020" an entry "trip" becomes
    // "2020/trip". At the root it is just "trip", because `pathBelow` refuses a leading "/".
    const std::string prefix = m_relativePath.empty() ? std::string() : m_relativePath + "/";
    // `increment` with an error code ends the loop with a log instead of throwing. Entries already
    // added are still finished.
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) {
            log::error("Problems creating directory enumerator: {} - {}", path->string(), error.message());
            break;
        }
        // The flag is checked once per entry. A cancelled listing is aborted rather than finished.
        if (cancelled->load()) {
            slicer.abort();
            return;
        }
        const auto& entry = *it;
        if (!isListableEntry(entry, *root.value())) continue;
        const std::string relative = prefix + entry.path().filename().string();
        std::error_code typeError;
        // `is_directory` follows links, so a link to a folder inside the root is listed as a
        // folder.
        if (entry.is_directory(typeError)) {
            // A folder that vanished since it was enumerated is simply left out.
            auto child = FileSystemFolder::create(m_context, m_bookmarkName, relative);
            // A subfolder appears only if `countPictures` finds something directly inside it. That
            // count includes subfolders, so a folder holding only empty folders is still shown.
            // Each subfolder costs one extra directory scan.
            if (child && child->countPictures() > 0) slicer.add(child);
        } else if (codecs::isPictureFile(entry.path()) && entry.is_regular_file(typeError)) {
            // The path already known from the enumeration is passed in, so the picture need not
            // resolve the grant again.
            slicer.add(std::make_shared<FileSystemImage>(m_context, m_bookmarkName, relative, entry.path()));
        }
    }
    slicer.finish();
}

// Uses the same filter as `runListing`, but counts subfolders without looking inside them. An
// enumeration error stops the count and returns what was counted so far. A folder or grant that no
// longer resolves counts 0.
int64_t FileSystemFolder::countPictures() {
    auto path = url();
    if (!path) return 0;
    auto root = m_context->bookmarks().url(m_bookmarkName);
    if (!root || !root.value()) return 0;
    int64_t count = 0;
    std::error_code error;
    std::filesystem::directory_iterator entries(*path, error);
    if (error) {
        log::error("Problems creating directory enumerator for counting: {} - {}", path->string(), error.message());
        return 0;
    }
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        if (!isListableEntry(*it, *root.value())) continue;
        std::error_code typeError;
        if (it->is_directory(typeError) || (codecs::isPictureFile(it->path()) && it->is_regular_file(typeError))) {
            ++count;
        }
    }
    return count;
}

// The count runs on the work pool; the result is posted to the main queue.
void FileSystemFolder::pictureCount(std::function<void(int64_t)> completion) {
    auto self = std::static_pointer_cast<FileSystemFolder>(shared_from_this());
    m_context->workPool()->async([self, completion = std::move(completion)] {
        const int64_t count = self->countPictures();
        mainqueue::post([completion, count] { completion(count); });
    });
}

void FileSystemFolder::watch(std::function<void(std::shared_ptr<ImageFolder>)> notification) {
    auto path = url();
    if (!path) {
        log::error("Cannot watch folder, missing url");
        return;
    }
    // The callback holds a shared pointer to this folder, so the folder stays alive for as long as
    // the watcher keeps the callback.
    auto self = shared_from_this();
    WatchController::shared().watchDirectory(*path,
                                             [self, notification = std::move(notification)] { notification(self); });
}

// Only the chosen folder itself has a grant to drop; for a subfolder this succeeds without doing
// anything. `Permanently::no` moves the grant to "deleted", so pictures already used stay
// reachable. The notification is posted only after the deletion succeeded, because `PP_TRY`
// returns early on failure.
Result<void, ImageError> FileSystemFolder::remove() {
    if (!m_relativePath.empty()) return {};
    PP_TRY(m_context->bookmarks().deleteBookmark(m_bookmarkName, Permanently::no));
    m_context->notifications().post(kImageLibraryRootItemsDidChange);
    return {};
}

}  // namespace pp
