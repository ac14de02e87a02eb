/*
 * Turns grants into root folders and parses identifiers back into folders and pictures, checking
 * each against what is on disk. Adding a folder first resolves it through a temporary grant, then
 * stores a permanent grant under a fresh UUID name. Folders come from the application's chooser,
 * from dropping, or from the Pictures folder. Identifier lookups refuse temporary grant names, so
 * only permanent grants can be addressed from outside.
 */
#include "core/images/FileSystemImageSource.h"

#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/Try.h"
#include "core/images/FileSystemFolder.h"
#include "core/images/FileSystemImage.h"
#include "core/images/ImageIdentifier.h"
#include "core/images/ImageLibrary.h"
#include "core/images/ImageLibraryContext.h"

#include <glib.h>

#include <algorithm>

namespace pp {
namespace {

// Bookmark names that arrive in identifiers from the page: plain names, never temporary ones.
bool isPublicBookmarkName(const std::string& name) {
    // A leading "." marks a temporary grant.
    return BookmarkAccess::isValidName(name) && name[0] != '.';
}

}  // namespace

FileSystemImageSource::FileSystemImageSource(std::shared_ptr<ImageLibraryContext> context)
    : m_context(std::move(context)) {}

std::string FileSystemImageSource::prefix() const {
    return identifier::kFileSystemSourcePrefix;
}

void FileSystemImageSource::rootItems(RootFoldersCompletion completion) {
    auto names = m_context->bookmarks().bookmarkNames();
    // Sorted by `g_ascii_strcasecmp`, an ASCII case-insensitive comparison, so the order is the
    // same on every call.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return g_ascii_strcasecmp(a.c_str(), b.c_str()) < 0; });
    std::vector<std::shared_ptr<ImageFolder>> folders;
    for (const auto& name : names) {
        // Grants whose folder no longer resolves or exists are left out without an error, since
        // `create` returns nullptr.
        if (auto folder = FileSystemFolder::create(m_context, name, {})) folders.push_back(folder);
    }
    completion(std::move(folders));
}

void FileSystemImageSource::image(const std::string& identifier, ImageLookup completion) {
    const auto components = identifier::split(identifier);
    // Component 0 is the prefix, 1 the file size, 2 the modification seconds and 3 the bookmark
    // name. From 4 on, the components are joined back into the relative path, so at least five are
    // required.
    if (components.size() <= 4) return completion(fail(ImageError::of(GeneralError::pictureNotExists)));
    const auto size = identifier::parseInteger(components[1]);
    const auto seconds = identifier::parseFloating(components[2]);
    const auto& bookmarkName = components[3];
    const auto relativePath = identifier::joinFrom(components, 4);
    if (!size || !seconds || !isPublicBookmarkName(bookmarkName)) {
        return completion(fail(ImageError::of(GeneralError::pictureNotExists)));
    }
    auto picture = std::make_shared<FileSystemImage>(m_context, bookmarkName, relativePath);
    auto file = picture->url();
    std::error_code error;
    // A picture whose file changed or was replaced since its identifier was issued is missing.
    if (!file || !std::filesystem::is_regular_file(*file, error) || picture->filesize() != *size ||
        picture->lastModified().value_or(0.0) != *seconds) {
        return completion(fail(ImageError::of(GeneralError::pictureNotExists)));
    }
    completion(std::shared_ptr<Image>(picture));
}

void FileSystemImageSource::folder(const std::string& identifier, FolderLookup completion) {
    const auto components = identifier::split(identifier);
    // Component 1 is the bookmark name; components from 2 on are joined back into the relative
    // path. `create` then checks the grant and that the directory exists.
    if (components.size() <= 2 || !isPublicBookmarkName(components[1])) {
        return completion(fail(ImageError::of(GeneralError::pictureNotExists)));
    }
    auto folder = FileSystemFolder::create(m_context, components[1], identifier::joinFrom(components, 2));
    if (!folder) return completion(fail(ImageError::of(GeneralError::pictureNotExists)));
    completion(std::shared_ptr<ImageFolder>(folder));
}

Result<std::string, ImageError> FileSystemImageSource::addFolder(const std::filesystem::path& folder) {
    auto& bookmarks = m_context->bookmarks();
    // The folder is resolved through a temporary grant first, and the permanent grant is stored
    // for the resolved path under a new UUID name.
    const auto resolved = PP_TRY(bookmarks.resolvedURLViaTemporaryBookmark(folder));
    return bookmarks.addBookmark(resolved, newUuidText());
}

Result<void, ImageError> FileSystemImageSource::addFolders(const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders) {
        auto added = addFolder(folder);
        // Folders added before the failing one keep their grants, but no change notification is
        // posted for them.
        if (!added) {
            log::error("Error adding bookmark: {}", added.error().description());
            return fail(added.error());
        }
    }
    m_context->notifications().post(kImageLibraryRootItemsDidChange);
    return {};
}

// Both resolution and adding may fail; either way nothing is reported.
void FileSystemImageSource::bookmarkPicturesFolder(const std::filesystem::path& folder) {
    auto resolved = m_context->bookmarks().resolvedURLViaTemporaryBookmark(folder);
    if (!resolved) return;
    auto added = m_context->bookmarks().addBookmark(resolved.value(), newUuidText());
    (void)added;
}

void FileSystemImageSource::presentOpenPanel() {
    auto chooser = m_context->configuration().folderChooser;
    if (!chooser) {
        log::error("No folder chooser to present");
        return;
    }
    // Only a weak reference is captured, so an open panel does not keep the library alive. If the
    // context is gone when the user answers, the choice is dropped. A fresh source built from the
    // context does the adding, so this object need not outlive the panel.
    std::weak_ptr<ImageLibraryContext> weakContext = m_context;
    chooser->chooseFolders([weakContext](std::vector<std::filesystem::path> folders) {
        auto context = weakContext.lock();
        if (!context || folders.empty()) return;
        auto added = FileSystemImageSource(context).addFolders(folders);
        (void)added;
    });
}

}  // namespace pp
