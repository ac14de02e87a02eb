#include "core/images/FileSystemImage.h"

#include "base/Log.h"
#include "core/images/FileSystemFolder.h"
#include "core/images/ImageIdentifier.h"
#include "core/images/ImageLibraryContext.h"

#include <sys/stat.h>

namespace pp {

FileSystemImage::FileSystemImage(std::shared_ptr<ImageLibraryContext> context, std::string bookmarkName,
                                 std::string relativePath, std::optional<std::filesystem::path> knownUrl)
    : Image(std::move(context)),
      m_bookmarkName(std::move(bookmarkName)),
      m_relativePath(std::move(relativePath)),
      m_url(std::move(knownUrl)) {}

std::optional<std::filesystem::path> FileSystemImage::resolvedUrl() const {
    std::lock_guard lock(m_mutex);
    if (m_url) return m_url;
    auto root = m_context->bookmarks().url(m_bookmarkName);
    if (!root || !root.value()) {
        log::error("Failed to resolve URL with bookmarkname {}", m_bookmarkName);
        return std::nullopt;
    }
    auto file = pathBelow(*root.value(), m_relativePath);
    if (!file) {
        log::error("Failed to get access to security scoped URL {}", (*root.value() / m_relativePath).string());
        return std::nullopt;
    }
    m_url = file;
    return m_url;
}

std::optional<std::filesystem::path> FileSystemImage::url() {
    return resolvedUrl();
}

std::string FileSystemImage::identifier() const {
    int64_t size = 0;
    double seconds = 0;
    if (auto file = resolvedUrl()) {
        struct stat status {};
        if (::stat(file->c_str(), &status) == 0) size = static_cast<int64_t>(status.st_size);
        seconds = modificationSeconds(*file).value_or(0.0);
    }
    return identifier::join({identifier::kFileSystemSourcePrefix, std::to_string(size),
                             identifier::floatingText(seconds), m_bookmarkName, m_relativePath});
}

}  // namespace pp
