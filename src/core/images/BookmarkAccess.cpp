/*
 * Keeps folder grants as small JSON files, one per name, in a grants directory, and moves removed
 * grants to a separate deleted directory. A grant records the folder's canonical path with its
 * device and inode. url reads a grant, checks that the folder still exists with the same identity,
 * and caches the path. addBookmark reuses any grant that already resolves to the same folder, and
 * resolvedURLViaTemporaryBookmark resolves a folder once through a hidden grant that bookmarkNames
 * never lists.
 */
#include "core/images/BookmarkAccess.h"

#include "base/FileRead.h"
#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/Try.h"

#include <glib.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace pp {
namespace {

struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
};

std::optional<FileIdentity> identityOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

// Equal paths match without touching the disk. Otherwise both paths must stat and share device and
// inode, so a symlink and its target count as the same folder.
bool sameFile(const std::filesystem::path& first, const std::filesystem::path& second) {
    if (first == second) return true;
    auto a = identityOf(first);
    auto b = identityOf(second);
    return a && b && a->device == b->device && a->inode == b->inode;
}

}  // namespace

std::string newUuidText() {
    GCharPtr uuid(g_uuid_string_random());
    std::string text = uuid.get();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

bool isWithin(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto pathIt = path.begin();
    // Compares path components: root "/a/b" contains "/a/b" and "/a/b/c" but not "/a/bc". A root
    // written "/a/b/" ends in an empty component, which is accepted once the earlier components
    // have matched.
    for (auto rootIt = root.begin(); rootIt != root.end(); ++rootIt, ++pathIt) {
        if (rootIt->empty() && std::next(rootIt) == root.end()) return true;  // trailing separator
        if (pathIt == path.end() || *pathIt != *rootIt) return false;
    }
    return true;
}

BookmarkAccess::BookmarkAccess(std::optional<std::filesystem::path> directory, std::filesystem::path deletedDirectory)
    : m_directory(std::move(directory)), m_deletedDirectory(std::move(deletedDirectory)) {}

bool BookmarkAccess::isValidName(const std::string& name) {
    // The name becomes a file name inside the grants directory, so separators, NUL and the dot
    // entries are refused.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::vector<std::string> BookmarkAccess::bookmarkNames() const {
    std::vector<std::string> names;
    if (!m_directory) return names;
    std::error_code error;
    std::filesystem::directory_iterator entries(*m_directory, error);
    if (error) {
        log::error("Error getting bookmark names: {}", error.message());
        return names;
    }
    for (const auto& entry : entries) {
        const auto file = entry.path().filename().string();
        // Dot-prefixed files, such as temporary grants named "." plus a UUID, are never listed,
        // and entries whose type cannot be read are skipped.
        if (file.empty() || file[0] == '.') continue;
        if (entry.path().extension() != std::string(".") + kFileExtension) continue;
        std::error_code typeError;
        if (!entry.is_regular_file(typeError)) continue;
        names.push_back(entry.path().stem().string());
    }
    return names;
}

std::optional<std::filesystem::path> BookmarkAccess::grantFile(const std::string& name) const {
    if (!isValidName(name)) return std::nullopt;
    const std::string file = name + "." + kFileExtension;
    std::error_code error;
    // The live directory is searched before the deleted one, so a grant that was moved away still
    // resolves by name.
    if (m_directory && std::filesystem::exists(*m_directory / file, error)) return *m_directory / file;
    if (std::filesystem::exists(m_deletedDirectory / file, error)) return m_deletedDirectory / file;
    return std::nullopt;
}

Result<std::string, ImageError> BookmarkAccess::addBookmark(const std::filesystem::path& folder,
                                                            const std::string& name) {
    // Any grant that already resolves to this folder wins. Its name is returned and `name` is
    // neither checked nor written, so callers must use the returned name.
    const std::optional<std::string> existing = PP_TRY(bookmarkName(folder));
    if (existing) return *existing;

    if (!isValidName(name)) return fail(ImageError::of(GeneralError::inputInvalid));
    std::error_code error;
    // canonical resolves symlinks and fails for a missing folder, so the stored path is absolute
    // and real.
    const auto resolved = std::filesystem::canonical(folder, error);
    if (error) return fail(ImageError::system("Could not resolve folder: " + error.message()));
    auto identity = identityOf(resolved);
    if (!identity) return fail(ImageError::system("Could not read folder identity: " + resolved.string()));
    if (!m_directory) return fail(ImageError::of(GeneralError::io));

    nlohmann::json grant{{"path", resolved.string()}, {"device", identity->device}, {"inode", identity->inode}};
    if (!writeFileAtomically(*m_directory / (name + "." + kFileExtension), grant.dump())) {
        return fail(ImageError::system("Could not write bookmark " + name));
    }
    return name;
}

Result<std::optional<std::filesystem::path>, ImageError> BookmarkAccess::url(const std::string& name) {
    // A cached path is returned without reading the grant or checking the folder again.
    if (auto cached = m_cache.value(name)) return std::optional<std::filesystem::path>(*cached);
    auto file = grantFile(name);
    // A missing grant file is not an error and gives an empty result; a file that cannot be read
    // fails the call.
    if (!file) return std::optional<std::filesystem::path>();
    auto bytes = readFile(*file);
    if (!bytes) return fail(ImageError::system("Could not read bookmark file " + file->string()));

    std::optional<std::filesystem::path> resolved;
    std::string problem;
    try {
        auto grant = nlohmann::json::parse(*bytes);
        std::filesystem::path path = grant.at("path").get<std::string>();
        auto identity = identityOf(path);
        std::error_code error;
        if (!path.is_absolute()) {
            problem = "not an absolute path";
        } else if (!identity || !std::filesystem::is_directory(path, error)) {
            problem = "folder not found: " + path.string();
        } else if (identity->device != grant.at("device").get<uint64_t>() ||
                   identity->inode != grant.at("inode").get<uint64_t>()) {
            // Another folder now lives at the path; the grant was for the one that is gone.
            problem = "folder was replaced: " + path.string();
        } else {
            resolved = path;
        }
    } catch (const std::exception& error) {
        problem = error.what();
    }
    // A bad grant (malformed JSON, a missing key, a relative path, a missing folder or a changed
    // identity) is logged and reported as no folder rather than as a failure. Nothing is cached
    // for it.
    if (!resolved) {
        log::error("Error restoring bookmark {}", problem);
        return std::optional<std::filesystem::path>();
    }
    m_cache.insert(name, *resolved);
    return resolved;
}

Result<void, ImageError> BookmarkAccess::deleteBookmark(const std::string& name, Permanently permanently) {
    auto file = grantFile(name);
    if (!file) {
        log::error("Cannot find bookmark with name {} to delete", name);
        return {};
    }
    std::error_code error;
    // A permanent removal also drops the cached path. A move to the deleted directory keeps both
    // the file's name and the cached path.
    if (permanently == Permanently::yes) {
        std::filesystem::remove(*file, error);
        if (error) return fail(ImageError::system(error.message()));
        m_cache.remove(name);
        return {};
    }
    std::filesystem::create_directories(m_deletedDirectory, error);
    // When the deleted directory cannot be made, the grant stays in place and the call still
    // succeeds.
    if (error || !std::filesystem::is_directory(m_deletedDirectory, error)) return {};
    std::filesystem::rename(*file, m_deletedDirectory / file->filename(), error);
    if (error) return fail(ImageError::system(error.message()));
    return {};
}

Result<std::optional<std::string>, ImageError> BookmarkAccess::bookmarkName(const std::filesystem::path& folder) {
    for (const auto& name : bookmarkNames()) {
        // Each listed grant is resolved through url, which also fills the cache; a grant that
        // cannot be read fails the whole search.
        const auto resolved = PP_TRY(url(name));
        if (!resolved) continue;
        if (sameFile(*resolved, folder)) return std::optional<std::string>(name);
    }
    return std::optional<std::string>();
}

Result<std::filesystem::path, ImageError> BookmarkAccess::resolvedURLViaTemporaryBookmark(
    const std::filesystem::path& folder) {
    const std::string temporaryName = "." + newUuidText();
    const std::string name = PP_TRY(addBookmark(folder, temporaryName));
    const auto resolved = PP_TRY(url(name));
    // A different returned name means the folder was already granted, so that grant is kept. Only
    // the temporary grant is deleted, and a failed delete is ignored.
    if (name == temporaryName) {
        auto deleted = deleteBookmark(temporaryName, Permanently::yes);
        (void)deleted;
    }
    if (!resolved) return fail(ImageError::of(GeneralError::io));
    return *resolved;
}

std::vector<std::filesystem::path> BookmarkAccess::grantedFolders() {
    std::vector<std::filesystem::path> folders;
    for (const auto& name : bookmarkNames()) {
        auto resolved = url(name);
        if (resolved && resolved.value()) folders.push_back(*resolved.value());
    }
    return folders;
}

}  // namespace pp
