/*
 * Implements a storage over one directory on disk. Every storage-relative path is split on "/"
 * into components: "." and empty components are dropped, and any ".." refuses the whole path, so
 * itemURL and relativePath accept the same paths. Most lookups go through std::filesystem. locate
 * instead stats below a descriptor of the folder, opened lazily and kept in an atomic for the
 * storage's lifetime. Every write first passes preparedURL, which checks the protection kind and
 * creates parent directories. Serving opens the file, checks its real path against the canonical
 * base folder, then streams from that descriptor.
 */
#include "core/storage/FileSystemStorage.h"

#include "base/Log.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "base/Try.h"
#include "core/server/RequestRouting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pp {
namespace {

// Only the wording of a protection mismatch logged by preparedURL.
const char* protectionWord(Protection protection) {
    return protection == Protection::isProtected ? "protected" : "unprotected";
}

}  // namespace

Result<std::unique_ptr<FileSystemStorage>, std::string> FileSystemStorage::create(
    const std::string& name, Protection protection, const std::filesystem::path& fileStorageRoot) {
    // A protected storage lives in a dot-prefixed folder: "protectedFileStorage" gives
    // root/.protectedFileStorage, while an unprotected "unprotectedFileStorage" gives
    // root/unprotectedFileStorage. An already existing folder is no error, so reopening a storage
    // succeeds.
    const std::string directoryName = protection == Protection::isProtected ? "." + name : name;
    const std::filesystem::path directory = fileStorageRoot / directoryName;
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
        log::error("failed to create directory in application support: {}", error.message());
        return fail("The storage folder " + directory.string() + " cannot be created: " + error.message());
    }
    return std::make_unique<FileSystemStorage>(directory, protection);
}

FileSystemStorage::FileSystemStorage(std::filesystem::path baseDirectory, Protection protection)
    : m_protection(protection), m_baseURL(std::move(baseDirectory)) {}

// A storage that was never looked up still holds -1, and nothing is closed.
FileSystemStorage::~FileSystemStorage() {
    if (const int descriptor = m_directoryDescriptor.load(); descriptor >= 0) ::close(descriptor);
}

// Opens the base folder once with O_PATH and publishes the descriptor by compare-and-swap, so
// concurrent first callers all end with one shared descriptor. While the folder cannot be opened,
// -1 is returned and nothing is cached, so a later call tries again.
int FileSystemStorage::directoryDescriptor() const {
    const int known = m_directoryDescriptor.load(std::memory_order_acquire);
    if (known >= 0) return known;
    const int opened = ::open(m_baseURL.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return -1;
    int expected = -1;
    // When the swap fails, compare_exchange_strong writes the winning descriptor into expected,
    // which is why expected is returned after this thread's own descriptor is closed.
    if (m_directoryDescriptor.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) return opened;
    // Another thread opened it first.
    ::close(opened);
    return expected;
}

// Normalizes by components: "/css//./app.css" gives "css/app.css", "" and "/" give ".", and
// "a/../b" gives none. The loop runs while start <= size, so the component after the last "/" is
// also read.
std::optional<std::string> FileSystemStorage::relativePath(const std::string& path) {
    std::string relative;
    relative.reserve(path.size());
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component(path.data() + start, end - start);
        if (component == "..") return std::nullopt;
        if (!component.empty() && component != ".") {
            if (!relative.empty()) relative += '/';
            relative += component;
        }
        start = end + 1;
    }
    // An empty result means the folder itself; "." keeps it a valid name for fstatat and is what
    // removeItem tests for.
    if (relative.empty()) relative = ".";
    return relative;
}

// Same component rules as relativePath, appended to the base folder: "/css/app.css" gives
// base/css/app.css and "" gives the base itself. The item need not exist.
std::optional<std::filesystem::path> FileSystemStorage::itemURL(const std::string& path) const {
    std::filesystem::path item = m_baseURL;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component(path.data() + start, end - start);
        // Names from the page never leave the storage's folder.
        if (component == "..") return std::nullopt;
        if (!component.empty() && component != ".") item /= std::string(component);
        start = end + 1;
    }
    return item;
}

std::optional<StorageURL> FileSystemStorage::urlForItem(const std::string& path) const {
    auto item = itemURL(path);
    if (!item) return std::nullopt;
    std::error_code error;
    if (!std::filesystem::exists(*item, error)) return std::nullopt;
    return StorageURL::forFile(*item);
}

std::vector<std::string> FileSystemStorage::directoryNames(const std::string& path) const {
    return enumerator(path, EnumerationMode::directories);
}

std::vector<std::string> FileSystemStorage::fileNames(const std::string& path) const {
    return enumerator(path, EnumerationMode::files);
}

// Anything that exists and is not a directory counts as a file; links are followed, so a link to a
// directory counts as a directory.
bool FileSystemStorage::fileExists(const std::string& path) const {
    auto item = itemURL(path);
    std::error_code error;
    return item && std::filesystem::exists(*item, error) && !std::filesystem::is_directory(*item, error);
}

bool FileSystemStorage::directoryExists(const std::string& path) const {
    auto item = itemURL(path);
    std::error_code error;
    return item && std::filesystem::is_directory(*item, error);
}

std::optional<FileStorageProtocol::LocatedItem> FileSystemStorage::locate(const std::string& path) const {
    // When the folder cannot be opened, two path-based checks stand in for the single status.
    const int directory = directoryDescriptor();
    if (directory < 0) {
        // The folder does not exist (yet): the path says whether the item does.
        auto item = itemURL(path);
        if (!item) return std::nullopt;
        std::error_code error;
        const auto status = std::filesystem::status(*item, error);
        if (!std::filesystem::exists(status)) return std::nullopt;
        return LocatedItem{StorageURL::forFile(*item), std::filesystem::is_directory(status)};
    }
    // One status for both answers, taken below the open folder so that only the item's own path
    // is walked; like `exists` and `is_directory` it follows links. The item's full path is only
    // made for an item that exists: most lookups pass through this layer to a lower one.
    const auto relative = relativePath(path);
    if (!relative) return std::nullopt;
    struct stat status {};
    // Flags 0 make fstatat follow links, like the std::filesystem checks. itemURL cannot fail on
    // the next line, because it refuses exactly the paths that relativePath refused above.
    if (::fstatat(directory, relative->c_str(), &status, 0) != 0) return std::nullopt;
    return LocatedItem{StorageURL::forFile(*itemURL(path)), S_ISDIR(status.st_mode)};
}

// A write whose protection differs from the storage's own, for example an unprotected file sent to
// the protected storage, is inputInvalid before anything touches the disk. Parent directories are
// created here, before the caller writes, and they remain even if that write then fails.
Result<std::filesystem::path, StorageError> FileSystemStorage::preparedURL(const std::string& path,
                                                                           Protection protection) const {
    if (protection != m_protection) {
        log::error("You are trying to create a {} file in a {} storage.", protectionWord(protection),
                   protectionWord(m_protection));
        return fail(StorageError::storage(FileStorageError::inputInvalid));
    }
    auto target = itemURL(path);
    if (!target) {
        log::error("Refusing to write outside the storage: {}", path);
        return fail(StorageError::storage(FileStorageError::inputInvalid));
    }
    std::error_code error;
    std::filesystem::create_directories(target->parent_path(), error);
    if (error) {
        log::error("Error creating directory for file {}: {}", target->string(), error.message());
        return fail(StorageError::storage(FileStorageError::fileIO, error.message()));
    }
    return *target;
}

StorageResult FileSystemStorage::createFile(std::string_view bytes, const std::string& path, Protection protection) {
    const std::filesystem::path target = PP_TRY(preparedURL(path, protection));
    // errno is cleared first, so a failure that leaves it untouched reports "write failed" rather
    // than an earlier, stale error.
    errno = 0;
    if (!writeFileAtomically(target, bytes)) {
        const std::string reason = errno ? std::strerror(errno) : "write failed";
        log::error("Failed to write file {}: {}", target.string(), reason);
        return fail(StorageError::storage(FileStorageError::fileIO, reason));
    }
    return {};
}

StorageResult FileSystemStorage::createFile(const std::filesystem::path& source, const std::string& path,
                                            Protection protection) {
    const std::filesystem::path target = PP_TRY(preparedURL(path, protection));
    std::error_code error;
    // Like the platform copy, this fails when the target exists.
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::none, error);
    if (error) {
        log::error("Failed to copy file {}: {}", source.string(), error.message());
        return fail(StorageError::storage(FileStorageError::fileIO, error.message()));
    }
    return {};
}

StorageResult FileSystemStorage::createDirectory(const std::string& path, Protection protection) {
    const std::filesystem::path target = PP_TRY(preparedURL(path, protection));
    std::error_code error;
    std::filesystem::create_directories(target, error);
    // An existing non-directory at the target must not pass as success, so the result is checked
    // and reported as not_a_directory.
    if (!error && !std::filesystem::is_directory(target, error)) {
        error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) {
        log::error("{}: {}", target.string(), error.message());
        return fail(StorageError::storage(FileStorageError::fileIO, error.message()));
    }
    return {};
}

StorageResult FileSystemStorage::removeItem(const std::string& path) {
    auto item = itemURL(path);
    if (!item) return fail(StorageError::storage(FileStorageError::inputInvalid));
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts as present, and the
    // link itself is removed, never its target.
    if (!std::filesystem::exists(std::filesystem::symlink_status(*item, error))) {
        return fail(StorageError::storage(FileStorageError::fileNotFound));
    }
    // "", "/" and "./" all normalize to ".", so they empty the folder rather than delete it.
    if (relativePath(path) == ".") {
        // The storage's own folder stays, emptied: lookups of every storage over it keep their
        // descriptor of it, and a folder made anew would go unseen by them.
        std::vector<std::filesystem::path> children;
        std::filesystem::directory_iterator iterator(*item, error);
        for (const std::filesystem::directory_iterator end; !error && iterator != end; iterator.increment(error)) {
            children.push_back(iterator->path());
        }
        for (const auto& child : children) {
            if (error) break;
            std::filesystem::remove_all(child, error);
        }
    } else {
        std::filesystem::remove_all(*item, error);
    }
    if (error) {
        log::error("Failed to remove file {}: {}", item->string(), error.message());
        return fail(StorageError::storage(FileStorageError::fileIO, error.message()));
    }
    return {};
}

// A refused path or an unreadable directory gives an empty list; an error while stepping ends the
// walk with the names gathered so far.
std::vector<std::string> FileSystemStorage::enumerator(const std::string& path, EnumerationMode mode) const {
    std::vector<std::string> names;
    auto directory = itemURL(path);
    if (!directory) return names;
    std::error_code error;
    std::filesystem::directory_iterator iterator(*directory, error);
    if (error) return names;
    for (const std::filesystem::directory_iterator end; iterator != end; iterator.increment(error)) {
        if (error) {
            log::error("problems creating directory enumerator with \n url {} \n error {}", directory->string(),
                       error.message());
            break;
        }
        std::error_code statusError;
        // The entry itself is asked, as the platform's resource keys do: a link is neither kind.
        const auto status = iterator->symlink_status(statusError);
        if (statusError) continue;
        const bool matches = mode == EnumerationMode::directories ? std::filesystem::is_directory(status)
                                                                  : std::filesystem::is_regular_file(status);
        if (matches) names.push_back(iterator->path().filename().string());
    }
    return names;
}

ServerResponse FileSystemStorage::response(const StorageURL& url) const {
    if (url.kind != StorageURL::Kind::file) return ServerResponse::text("File not found", 404);
    // Only a readable regular file inside this storage's folder is answered: the file is opened
    // first and judged by where its descriptor really points, so a symbolic link to a file
    // outside is refused, and the server sends that same descriptor. The body is streamed from
    // it, never read into memory here.
    auto file = openCheckedFile(url.file);
    if (!file) {
        std::error_code error;
        // Only an existing regular file that would not open is logged; a missing item or a
        // directory gives a silent 404.
        if (std::filesystem::is_regular_file(url.file, error)) {
            log::error("Could not open file {} for its response", url.file.string());
        }
        return ServerResponse::text("File not found", 404);
    }
    std::error_code error;
    // The base is canonicalized so that both sides of the containment check are resolved paths,
    // even when the storage folder itself sits behind a link.
    const auto root = std::filesystem::canonical(m_baseURL, error);
    if (error || !server::isInsideDirectory(file->realPath, root)) {
        log::warning("Refused a file that leads out of its storage: {}", url.file.string());
        return ServerResponse::text("File not found", 404);
    }
    ServerResponse response = ServerResponse::openedFileResponse(std::move(file->descriptor), url.file);
    response.file = url.file;
    return response;
}

}  // namespace pp
