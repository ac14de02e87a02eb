/*
 * Packs a folder into a zip archive with minizip, writing to a temporary file beside the
 * destination and renaming it into place only after the archive has closed without error.
 * packFolder creates that file with mkstemp, wraps its descriptor in a buffered stdio stream and
 * hands the stream to minizip through a replaced open function; Packer then adds the mimetype
 * entry and walks the folder. TemporaryArchive owns the temporary path and unlinks it on every
 * early return. Each entry carries the Unix "made by" value, the UTF-8 name flag and a time and
 * mode, and file bytes pass through one reused chunk buffer.
 */
#include "core/project/ProjectArchive.h"

#include "base/FileDescriptor.h"
#include "base/Log.h"
#include "base/Try.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <minizip/ioapi.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace pp::project {
namespace {

namespace fs = std::filesystem;

// "Version made by": Unix (3) in the upper byte, so readers take the upper half of the external
// attributes as the file's mode; 2.0 in the lower byte.
constexpr uLong kMadeByUnix = (3u << 8) | 20u;
// General purpose flag bit 11: the entry's name is UTF-8.
constexpr uLong kUtf8NameFlag = 1u << 11;
// Stored entries are read and written in chunks of this size.
constexpr size_t kChunk = 1u << 20;

// Every failure in this file uses this kind except the final close of the archive, which is
// reported as closing.
Failure<PackError> fileSystemError(std::string description) {
    return fail(PackError{PackError::Kind::fileSystem, std::move(description)});
}

// Reads errno when called, so it must run before anything else that may change errno.
std::string errnoText(const std::string& what, const fs::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// The zip timestamp is local time with a four-digit year, and tm_mon stays zero-based as minizip's
// tm_zip expects; the mode goes into the upper 16 bits of the external attributes, so 0100644
// becomes 0100644 shifted left by 16.
zip_fileinfo entryInfo(std::time_t time, unsigned mode) {
    std::tm local{};
    localtime_r(&time, &local);
    zip_fileinfo info{};
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    info.external_fa = static_cast<uLong>(mode) << 16;
    return info;
}

// minizip's handle is a plain pointer, so unique_ptr<void> with this deleter closes the archive,
// and through the fopen64 functions its stream, on any early return.
struct ZipCloser {
    void operator()(void* handle) const { zipClose(static_cast<zipFile>(handle), nullptr); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;

// The temporary file beside the destination: removed unless it was renamed into place.
struct TemporaryArchive {
    fs::path path;
    bool kept = false;
    // Runs on every return of packFolder, so a failed pack leaves no temporary file; kept is set
    // only once the rename has succeeded.
    ~TemporaryArchive() {
        if (!path.empty() && !kept) g_unlink(path.c_str());
    }
};

class Packer {
public:
    // The buffer of kChunk bytes is allocated once and reused for every file.
    explicit Packer(zipFile zip) : m_zip(zip), m_buffer(kChunk) {}

    Result<void, PackError> addBytes(const std::string& name, std::string_view bytes, int method) {
        // Byte entries have no file of their own, so they get the current time and the mode of a
        // regular file with permissions 0644.
        const zip_fileinfo info = entryInfo(std::time(nullptr), S_IFREG | 0644);
        if (open(name, info, method, /*large=*/false) != ZIP_OK) return fileSystemError("cannot add the entry " + name);
        if (!bytes.empty() && zipWriteInFileInZip(m_zip, bytes.data(), static_cast<unsigned>(bytes.size())) != ZIP_OK) {
            zipCloseFileInZip(m_zip);
            return fileSystemError("cannot write the entry " + name);
        }
        if (zipCloseFileInZip(m_zip) != ZIP_OK) return fileSystemError("cannot finish the entry " + name);
        return {};
    }

    // Adds the folder's content below the entry prefix `relative` ("" for the packed folder).
    Result<void, PackError> addFolder(const fs::path& folder, const std::string& relative) {
        std::vector<fs::directory_entry> children;
        std::error_code error;
        // Errors from construction and from each increment land in error and end the loop; the
        // entries are collected first so they can be sorted.
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            children.push_back(*it);
        }
        if (error) return fileSystemError("cannot list " + folder.string() + ": " + error.message());
        // Sorting by file name makes the entry order independent of the order the directory lists,
        // so one folder always packs in one order.
        std::sort(children.begin(), children.end(),
                  [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
        // The packed folder itself (empty prefix) gets no placeholder, so an empty folder packs to
        // the mimetype entry alone.
        if (children.empty() && !relative.empty()) {
            // An empty folder has no entry of its own: this placeholder keeps it.
            return addBytes(relative + ".DS_Store", {}, Z_DEFLATED);
        }
        for (const auto& child : children) {
            const std::string name = relative + child.path().filename().string();
            // symlink_status does not follow links, so a link to a file or folder is neither and
            // is logged and skipped instead of packed.
            const auto status = child.symlink_status(error);
            if (error) return fileSystemError("cannot read " + child.path().string() + ": " + error.message());
            if (fs::is_directory(status)) {
                // The prefix grows by the folder name and "/", so nested entries read "a/b/c"; the
                // first failure anywhere ends the whole walk.
                PP_TRY(addFolder(child.path(), name + "/"));
            } else if (fs::is_regular_file(status)) {
                PP_TRY(addFile(child.path(), name));
            } else {
                log::warning("Not packing {}: neither a file nor a folder", child.path().string());
            }
        }
        return {};
    }

private:
    // Method 0 means stored, whose level is then 0; negative window bits ask zlib for raw deflate
    // as zip entries hold it, and large asks for ZIP64 fields on this entry.
    int open(const std::string& name, const zip_fileinfo& info, int method, bool large) {
        return zipOpenNewFileInZip4_64(m_zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                       method == 0 ? 0 : Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                       Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, kUtf8NameFlag, large ? 1 : 0);
    }

    Result<void, PackError> addFile(const fs::path& path, const std::string& name) {
        FileDescriptor file;
        // O_NOFOLLOW makes the open fail when the name was replaced by a link after the listing.
        file = FileDescriptor(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (!file.valid() || ::fstat(file.get(), &status) != 0) return fileSystemError(errnoText("cannot read", path));
        ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        const zip_fileinfo info = entryInfo(status.st_mtime, status.st_mode);
        // Sizes of 0xFFFFFFFF bytes or more do not fit the 32-bit size fields, so such an entry is
        // opened with ZIP64 fields: a 5,000,000,000-byte file is large, a 4,000,000,000-byte one
        // is not.
        const bool large = static_cast<uint64_t>(status.st_size) >= 0xFFFFFFFFull;
        if (open(name, info, 0, large) != ZIP_OK) return fileSystemError("cannot add the entry " + name);
        for (;;) {
            const ssize_t count = ::read(file.get(), m_buffer.data(), m_buffer.size());
            // A read interrupted by a signal is retried instead of failing the pack.
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                // The failure text is built before zipCloseFileInZip, which may change errno.
                const auto failure = fileSystemError(errnoText("cannot read", path));
                zipCloseFileInZip(m_zip);
                return failure;
            }
            if (count == 0) break;
            // count is at most kChunk, so the cast to unsigned cannot cut it short.
            if (zipWriteInFileInZip(m_zip, m_buffer.data(), static_cast<unsigned>(count)) != ZIP_OK) {
                zipCloseFileInZip(m_zip);
                return fileSystemError("cannot write the entry " + name);
            }
        }
        if (zipCloseFileInZip(m_zip) != ZIP_OK) return fileSystemError("cannot finish the entry " + name);
        return {};
    }

    zipFile m_zip;
    std::vector<char> m_buffer;
};

// minizip writes through the stdio functions, on the stream we opened ourselves.
voidpf openGivenStream(voidpf opaque, const void*, int) {
    // minizip would open the file by name; this hook returns the stream passed as opaque, so the
    // archive goes to the descriptor mkstemp created.
    return opaque;
}

}  // namespace

Result<void, PackError> packFolder(const fs::path& folder, const fs::path& destination, std::string_view mimeType) {
    TemporaryArchive temporary;
    // Destination /d/p.zip gives the pattern /d/.p.zip.XXXXXX: a hidden name in the same folder,
    // so the final rename stays on one file system.
    std::string pattern = (destination.parent_path() / ("." + destination.filename().string() + ".XXXXXX")).string();
    // The mode 0666 is reduced by the umask, so the archive ends with the user's usual file
    // permissions.
    const int fd = g_mkstemp_full(pattern.data(), O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) return fileSystemError(errnoText("cannot create a file beside", destination));
    temporary.path = pattern;
    FILE* stream = ::fdopen(fd, "wb");
    // When fdopen fails the descriptor still belongs to this function and is closed by hand; after
    // success the stream owns it.
    if (!stream) {
        ::close(fd);
        return fileSystemError(errnoText("cannot write", temporary.path));
    }
    // Full buffering with one chunk of buffer gathers minizip's many small header writes into
    // larger writes to the file.
    std::setvbuf(stream, nullptr, _IOFBF, kChunk);

    zlib_filefunc64_def functions{};
    fill_fopen64_filefunc(&functions);
    functions.zopen64_file = openGivenStream;
    functions.opaque = stream;
    // The name passed here only reaches openGivenStream, which ignores it.
    ZipHandle zip(zipOpen2_64(temporary.path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions));
    if (!zip) {
        std::fclose(stream);
        return fileSystemError("cannot create the archive " + temporary.path.string());
    }
    Packer packer(static_cast<zipFile>(zip.get()));
    // mimetype is written first so a reader of the first entry finds the kind of archive.
    PP_TRY(packer.addBytes("mimetype", mimeType, Z_DEFLATED));
    PP_TRY(packer.addFolder(folder, ""));
    // release hands the handle to this explicit close so its result can be checked, and keeps the
    // deleter from closing it a second time.
    if (zipClose(static_cast<zipFile>(zip.release()), nullptr) != ZIP_OK) {
        return fail(PackError{PackError::Kind::closing, "Failed to close archive"});
    }
    // rename replaces an existing destination in one step; when it fails the destructor removes
    // the temporary file and the destination stays as it was.
    if (::rename(temporary.path.c_str(), destination.c_str()) != 0) {
        return fileSystemError(errnoText("cannot replace", destination));
    }
    temporary.kept = true;
    return {};
}

}  // namespace pp::project
