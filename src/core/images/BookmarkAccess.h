#pragma once

// Grants for folders the user chose: one grant file per folder in "Bookmarks", named by the
// bookmark name with the extension "bkmrk", holding the folder's absolute path and its file
// identity (device and inode). A grant resolves only while the folder at that path is still the
// same file. Removed folders keep their grant in "Bookmarks/deleted", so pictures already used
// from them stay reachable. Names are upper-case UUID texts; a name starting with "." is a
// temporary grant. Any thread; the cache is thread-safe.

#include "base/Result.h"
#include "core/images/Cache.h"
#include "core/images/ImageError.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pp {

enum class Permanently { no, yes };

class BookmarkAccess {
public:
    static constexpr const char* kFileExtension = "bkmrk";

    // `directory` is "Bookmarks" (none when it could not be made); `deletedDirectory` is
    // "Bookmarks/deleted" of the support directory.
    BookmarkAccess(std::optional<std::filesystem::path> directory, std::filesystem::path deletedDirectory);

    // Whether a name can name a grant file: a plain file name, never a path.
    static bool isValidName(const std::string& name);

    std::vector<std::string> bookmarkNames() const;
    Result<std::string, ImageError> addBookmark(const std::filesystem::path& folder, const std::string& name);
    Result<std::optional<std::filesystem::path>, ImageError> url(const std::string& name);
    Result<void, ImageError> deleteBookmark(const std::string& name, Permanently permanently);
    Result<std::optional<std::string>, ImageError> bookmarkName(const std::filesystem::path& folder);
    Result<std::filesystem::path, ImageError> resolvedURLViaTemporaryBookmark(const std::filesystem::path& folder);

    // The resolved folders of all current grants (not the deleted ones).
    std::vector<std::filesystem::path> grantedFolders();

    const std::optional<std::filesystem::path>& directory() const { return m_directory; }

private:
    std::optional<std::filesystem::path> grantFile(const std::string& name) const;

    std::optional<std::filesystem::path> m_directory;
    std::filesystem::path m_deletedDirectory;
    Cache<std::string, std::filesystem::path> m_cache;
};

// A fresh upper-case UUID text.
std::string newUuidText();

// Whether `path` is `root` or lies below it, comparing whole components. Both canonical.
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace pp
