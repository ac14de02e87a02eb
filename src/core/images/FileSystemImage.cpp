/*
 * Resolves a picture's path through its folder's grant and `pathBelow`, and reads its size and
 * modification time once with `statx`. Path and attributes are cached per object behind separate
 * mutexes. The identifier joins size, time, bookmark name and relative path, so it no longer
 * matches once the file's size or time changes.
 */
#include "core/images/FileSystemImage.h"

#include "base/Log.h"
#include "core/images/FileSystemFolder.h"
#include "core/images/ImageIdentifier.h"
#include "core/images/ImageLibraryContext.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace pp {

FileSystemImage::FileSystemImage(std::shared_ptr<ImageLibraryContext> context, std::string bookmarkName,
                                 std::string relativePath, std::optional<std::filesystem::path> knownUrl)
    : Image(std::move(context)),
      m_bookmarkName(std::move(bookmarkName)),
      m_relativePath(std::move(relativePath)),
      m_url(std::move(knownUrl)) {}

// A path given at construction skips resolution. A successful resolution is cached; failures are
// logged and retried on the next call.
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

// `resolvedUrl` runs before `m_attributesMutex` is taken, so the two locks are never nested. A
// failed `statx` or missing path still caches size 0 and no time. Nanoseconds become a fraction:
// 1700000000 s plus 500000000 ns give 1700000000.5.
FileSystemImage::Attributes FileSystemImage::attributes() const {
    auto file = resolvedUrl();
    std::lock_guard lock(m_attributesMutex);
    if (m_attributes) return *m_attributes;
    Attributes attributes;
    struct statx status {};
    if (file && ::statx(AT_FDCWD, file->c_str(), 0, STATX_SIZE | STATX_MTIME, &status) == 0) {
        if (status.stx_mask & STATX_SIZE) attributes.size = static_cast<int64_t>(status.stx_size);
        if (status.stx_mask & STATX_MTIME) {
            attributes.modified =
                static_cast<double>(status.stx_mtime.tv_sec) + static_cast<double>(status.stx_mtime.tv_nsec) / 1e9;
        }
    }
    m_attributes = attributes;
    return attributes;
}

int64_t FileSystemImage::filesize() {
    return attributes().size;
}

std::optional<double> FileSystemImage::lastModified() {
    return attributes().modified;
}

std::string FileSystemImage::identifier() const {
    const Attributes file = attributes();
    // A missing time is written as 0.0, the same default the source's lookup compares against.
    return identifier::join({identifier::kFileSystemSourcePrefix, std::to_string(file.size),
                             identifier::floatingText(file.modified.value_or(0.0)), m_bookmarkName, m_relativePath});
}

}  // namespace pp
