#include "core/zip/Zip.h"

#include "base/CPtr.h"
#include "base/Log.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <minizip/ioapi.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace pp::zip {
namespace {

using UnzipHandle = CPtr<void, unzClose>;

struct ZipCloser {
    void operator()(void* handle) const { zipClose(static_cast<zipFile>(handle), nullptr); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

constexpr size_t kChunk = 64 * 1024;
// Entries up to this size are decompressed in one call into a buffer of their recorded size; a
// larger recorded size (it may lie) is never allocated up front.
constexpr uint64_t kWholeBufferLimit = 64u * 1024 * 1024;
// Host system "Unix" in the upper byte of "version made by": only then does the upper half of the
// external attributes hold a file mode.
constexpr unsigned kHostUnix = 3;

enum class EntryKind { file, directory, symbolicLink };

struct EntryInfo {
    std::string rawName;
    EntryKind kind = EntryKind::file;
    uint64_t size = 0;
    uint64_t compressedSize = 0;
    unsigned long crc = 0;
    unsigned long flags = 0;
};

Result<EntryInfo, std::string> currentEntry(unzFile handle) {
    unz_file_info64 info{};
    // Room for the terminating zero, which minizip writes after the name.
    std::string name(1024, '\0');
    if (unzGetCurrentFileInfo64(handle, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
        return fail(std::string("cannot read the archive's directory"));
    }
    if (info.size_filename >= name.size()) {
        name.assign(info.size_filename + 1, '\0');
        if (unzGetCurrentFileInfo64(handle, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr,
                                    0) != UNZ_OK) {
            return fail(std::string("cannot read the archive's directory"));
        }
    }
    EntryInfo entry;
    entry.rawName = name.substr(0, std::strlen(name.c_str()));
    entry.size = info.uncompressed_size;
    entry.compressedSize = info.compressed_size;
    entry.crc = info.crc;
    entry.flags = info.flag;
    const unsigned mode = static_cast<unsigned>(info.external_fa >> 16);
    if ((info.version >> 8) == kHostUnix && S_ISLNK(mode)) {
        entry.kind = EntryKind::symbolicLink;
    } else if (!entry.rawName.empty() && (entry.rawName.back() == '/' || entry.rawName.back() == '\\')) {
        entry.kind = EntryKind::directory;
    } else if ((info.version >> 8) == kHostUnix && S_ISDIR(mode)) {
        entry.kind = EntryKind::directory;
    }
    return entry;
}

// The archive mapped into memory: minizip's own stdio functions seek and read several times per
// entry, which made reading a package of small files slow.
struct MappedArchive {
    const char* data = nullptr;
    uint64_t size = 0;
    uint64_t position = 0;
    int error = 0;
};

voidpf mappedOpen(voidpf opaque, const void*, int) {
    return opaque;
}

uLong mappedRead(voidpf, voidpf stream, void* buffer, uLong size) {
    auto* archive = static_cast<MappedArchive*>(stream);
    const uint64_t available = archive->position < archive->size ? archive->size - archive->position : 0;
    const uLong count = static_cast<uLong>(std::min<uint64_t>(available, size));
    if (count > 0) std::memcpy(buffer, archive->data + archive->position, count);
    archive->position += count;
    return count;
}

uLong mappedWrite(voidpf, voidpf, const void*, uLong) {
    return 0;
}

ZPOS64_T mappedTell(voidpf, voidpf stream) {
    return static_cast<MappedArchive*>(stream)->position;
}

long mappedSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* archive = static_cast<MappedArchive*>(stream);
    uint64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = archive->position;
    if (origin == ZLIB_FILEFUNC_SEEK_END) base = archive->size;
    const uint64_t target = base + offset;
    if (target > archive->size) return -1;
    archive->position = target;
    return 0;
}

int mappedClose(voidpf, voidpf) {
    return 0;
}
int mappedError(voidpf, voidpf stream) {
    return static_cast<MappedArchive*>(stream)->error;
}

// Owns the mapping; minizip's handle must be closed before it goes.
struct ArchiveSource {
    MappedArchive mapped;
    void* mapping = MAP_FAILED;
    ~ArchiveSource() {
        if (mapping != MAP_FAILED) ::munmap(mapping, mapped.size);
    }
};

Result<UnzipHandle, std::string> openArchive(const std::filesystem::path& archive, ArchiveSource& source,
                                             uint64_t& entryCount) {
    const std::string unusable =
        "cannot open the archive " + archive.string() + " (missing, truncated or not a zip file)";
    FileDescriptor file;
    file.fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
        return fail(unusable);
    }
    source.mapping = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, file.fd, 0);
    if (source.mapping == MAP_FAILED) return fail(unusable + ": " + std::strerror(errno));
    source.mapped.data = static_cast<const char*>(source.mapping);
    source.mapped.size = static_cast<uint64_t>(info.st_size);

    zlib_filefunc64_def functions{};
    functions.zopen64_file = mappedOpen;
    functions.zread_file = mappedRead;
    functions.zwrite_file = mappedWrite;
    functions.ztell64_file = mappedTell;
    functions.zseek64_file = mappedSeek;
    functions.zclose_file = mappedClose;
    functions.zerror_file = mappedError;
    functions.opaque = &source.mapped;
    UnzipHandle handle(unzOpen2_64(archive.c_str(), &functions));
    if (!handle) return fail(unusable);
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(handle.get(), &global) != UNZ_OK) {
        return fail("cannot read the archive " + archive.string());
    }
    entryCount = global.number_entry;
    return handle;
}

// Reads the current entry's bytes, in chunks, into `sink`. Checks the CRC at the end.
Result<void, std::string> readCurrent(unzFile handle, const std::string& name,
                                      const std::function<bool(const char*, size_t)>& sink) {
    if (unzOpenCurrentFile(handle) != UNZ_OK) return fail("cannot open the entry " + name);
    thread_local std::string buffer(kChunk, '\0');
    for (;;) {
        const int count = unzReadCurrentFile(handle, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (count < 0) {
            unzCloseCurrentFile(handle);
            return fail("cannot read the entry " + name + " (error " + std::to_string(count) + ")");
        }
        if (count == 0) break;
        if (!sink(buffer.data(), static_cast<size_t>(count))) {
            unzCloseCurrentFile(handle);
            return fail("cannot store the entry " + name);
        }
    }
    if (unzCloseCurrentFile(handle) != UNZ_OK) return fail("the entry " + name + " is corrupt (CRC mismatch)");
    return {};
}

// One raw-deflate stream per thread, reset between entries: setting a stream up allocates its
// state and window, which cost as much as inflating a small entry.
struct EntryInflater {
    z_stream stream{};
    bool ready = false;
    ~EntryInflater() {
        if (ready) inflateEnd(&stream);
    }
};

z_stream* entryInflater() {
    thread_local EntryInflater inflater;
    if (inflater.ready) {
        if (inflateReset2(&inflater.stream, -MAX_WBITS) == Z_OK) return &inflater.stream;
        inflateEnd(&inflater.stream);
        inflater = {};
    }
    inflater.stream = z_stream{};
    if (inflateInit2(&inflater.stream, -MAX_WBITS) != Z_OK) return nullptr;
    inflater.ready = true;
    return &inflater.stream;
}

struct DecompressorFree {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

libdeflate_decompressor* entryDecompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
        libdeflate_alloc_decompressor());
    return decompressor.get();
}

// Inflates with zlib into a growing buffer: for entries whose recorded size is wrong, which the
// whole-buffer decompressor cannot take.
int inflateGrowing(const char* input, uint64_t inputSize, uint64_t expectedSize, std::string& bytes) {
    z_stream* stream = entryInflater();
    if (!stream) return Z_MEM_ERROR;
    bytes.resize(static_cast<size_t>(std::min<uint64_t>(expectedSize, kWholeBufferLimit)) + 1);
    uint64_t remainingInput = inputSize;
    size_t filled = 0;
    int status = Z_OK;
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
    stream->avail_in = 0;
    for (;;) {
        if (stream->avail_in == 0 && remainingInput > 0) {
            const uInt chunk = static_cast<uInt>(std::min<uint64_t>(remainingInput, 1u << 30));
            stream->avail_in = chunk;
            remainingInput -= chunk;
        }
        if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
        const size_t room = std::min<size_t>(bytes.size() - filled, 1u << 30);
        stream->next_out = reinterpret_cast<Bytef*>(bytes.data() + filled);
        stream->avail_out = static_cast<uInt>(room);
        status = inflate(stream, remainingInput == 0 ? Z_FINISH : Z_NO_FLUSH);
        filled += room - stream->avail_out;
        if (status == Z_OK) continue;
        // Out of room: grow and go on. Out of input: the entry is truncated.
        if (status == Z_BUF_ERROR && stream->avail_out == 0) continue;
        break;
    }
    bytes.resize(filled);
    return status;
}

// Reads the current entry into `bytes`. minizip checks the local header and finds where the
// entry's data starts; the data is then inflated straight from the mapped archive into `bytes`
// (minizip's own reading copies it through a small buffer and sets up a new inflate stream per
// entry). The CRC comes from the central directory and is checked at the end. The directory's
// size is a hint only: it may lie, so a wrong size falls back to a buffer that grows.
Result<void, std::string> readCurrentInto(unzFile handle, const MappedArchive& archive, const std::string& name,
                                          const EntryInfo& entry, std::string& bytes) {
    if ((entry.flags & 1) != 0) return fail("the entry " + name + " is encrypted");
    int method = 0;
    int level = 0;
    if (unzOpenCurrentFile2(handle, &method, &level, 1) != UNZ_OK) return fail("cannot open the entry " + name);
    const uint64_t start = unzGetCurrentFileZStreamPos64(handle);
    unzCloseCurrentFile(handle);
    if (start > archive.size || entry.compressedSize > archive.size - start) {
        return fail("cannot read the entry " + name + " (the archive is truncated)");
    }
    const char* input = archive.data + start;
    if (method == 0) {
        bytes.assign(input, static_cast<size_t>(entry.compressedSize));
    } else if (method == Z_DEFLATED) {
        // Whole-buffer decompression into the recorded size; only when that size is wrong (or
        // beyond what is allocated up front) does the streaming inflate take over.
        libdeflate_result result = LIBDEFLATE_INSUFFICIENT_SPACE;
        libdeflate_decompressor* decompressor = entryDecompressor();
        if (decompressor && entry.size <= kWholeBufferLimit) {
            bytes.resize(static_cast<size_t>(entry.size));
            size_t produced = 0;
            result = libdeflate_deflate_decompress(decompressor, input, static_cast<size_t>(entry.compressedSize),
                                                   bytes.data(), bytes.size(), &produced);
            if (result == LIBDEFLATE_SUCCESS) bytes.resize(produced);
        }
        if (result == LIBDEFLATE_BAD_DATA) return fail("cannot read the entry " + name + " (corrupt data)");
        if (result != LIBDEFLATE_SUCCESS) {
            const int status = inflateGrowing(input, entry.compressedSize, entry.size, bytes);
            if (status != Z_STREAM_END) {
                return fail("cannot read the entry " + name + " (corrupt data, zlib status " + std::to_string(status) +
                            ")");
            }
        }
    } else {
        return fail("cannot read the entry " + name + " (compression method " + std::to_string(method) +
                    " is not supported)");
    }
    const uint32_t checksum = libdeflate_crc32(0, bytes.data(), bytes.size());
    if (checksum != entry.crc) {
        return fail("the entry " + name + " is corrupt (CRC mismatch)");
    }
    return {};
}

// True when no component between `target` and `path` is a symbolic link.
bool staysInside(const std::filesystem::path& target, const std::filesystem::path& relative) {
    std::filesystem::path current = target;
    for (const auto& component : relative.parent_path()) {
        current /= component;
        std::error_code error;
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(current, error))) return false;
    }
    return true;
}

template <typename Visit>
Result<void, std::string> walk(const std::filesystem::path& archive, const Progress& progress, Visit&& visit) {
    uint64_t total = 0;
    ArchiveSource source;
    auto opened = openArchive(archive, source, total);
    if (!opened) return fail(opened.error());
    unzFile handle = opened.value().get();
    if (total == 0) {
        if (progress) progress(0, 0);
        return {};
    }
    int status = unzGoToFirstFile(handle);
    size_t done = 0;
    while (status == UNZ_OK) {
        auto entry = currentEntry(handle);
        if (!entry) return fail(entry.error());
        auto visited = visit(handle, source.mapped, entry.value());
        if (!visited) return visited;
        ++done;
        if (progress) progress(done, static_cast<size_t>(total));
        status = unzGoToNextFile(handle);
    }
    if (status != UNZ_END_OF_LIST_OF_FILE) return fail("the archive " + archive.string() + " is corrupt");
    return {};
}

}  // namespace

std::string safeEntryName(std::string_view name) {
    std::string normalized(name);
    for (char& c : normalized) {
        if (c == '\\') c = '/';
    }
    while (normalized.rfind("./", 0) == 0) normalized.erase(0, 2);
    if (normalized.empty() || normalized.front() == '/') return {};
    // A drive letter ("C:") would make the name absolute on some systems.
    if (normalized.size() >= 2 && normalized[1] == ':') return {};
    size_t start = 0;
    while (start <= normalized.size()) {
        const size_t end = std::min(normalized.find('/', start), normalized.size());
        if (normalized.compare(start, end - start, "..") == 0) return {};
        start = end + 1;
    }
    return normalized;
}

Result<std::vector<std::filesystem::path>, std::string> extractAll(const std::filesystem::path& archive,
                                                                   const std::filesystem::path& target,
                                                                   Progress progress) {
    std::error_code error;
    std::filesystem::create_directories(target, error);
    if (error) return fail("cannot create " + target.string() + ": " + error.message());
    std::vector<std::filesystem::path> extracted;
    auto walked =
        walk(archive, progress,
             [&](unzFile handle, const MappedArchive&, const EntryInfo& entry) -> Result<void, std::string> {
                 const std::string name = safeEntryName(entry.rawName);
                 if (name.empty() || entry.kind == EntryKind::symbolicLink) {
                     log::warning("Skipping unsafe zip entry \"{}\" of {}", entry.rawName, archive.string());
                     return {};
                 }
                 const std::filesystem::path relative(name);
                 if (!staysInside(target, relative)) {
                     log::warning("Skipping zip entry \"{}\": a folder on its way is a link", entry.rawName);
                     return {};
                 }
                 const std::filesystem::path destination = target / relative;
                 std::error_code createError;
                 if (entry.kind == EntryKind::directory) {
                     std::filesystem::create_directories(destination, createError);
                     if (createError)
                         return fail("cannot create " + destination.string() + ": " + createError.message());
                     return {};
                 }
                 std::filesystem::create_directories(destination.parent_path(), createError);
                 if (createError)
                     return fail("cannot create " + destination.parent_path().string() + ": " + createError.message());
                 FileDescriptor file;
                 file.fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
                 if (file.fd < 0) return fail("cannot write " + destination.string() + ": " + std::strerror(errno));
                 auto read = readCurrent(handle, name, [&](const char* bytes, size_t count) {
                     while (count > 0) {
                         const ssize_t written = ::write(file.fd, bytes, count);
                         if (written <= 0) return false;
                         bytes += written;
                         count -= static_cast<size_t>(written);
                     }
                     return true;
                 });
                 if (!read) return read;
                 extracted.push_back(destination);
                 return {};
             });
    if (!walked) return fail(walked.error());
    return extracted;
}

Result<void, std::string> forEachFile(const std::filesystem::path& archive, const Visitor& visitor, Progress progress) {
    return walk(archive, progress,
                [&](unzFile handle, const MappedArchive& mapped, const EntryInfo& entry) -> Result<void, std::string> {
                    if (entry.kind == EntryKind::directory) return {};
                    const std::string name = safeEntryName(entry.rawName);
                    if (name.empty() || entry.kind == EntryKind::symbolicLink) {
                        log::warning("Skipping unsafe zip entry \"{}\" of {}", entry.rawName, archive.string());
                        return {};
                    }
                    Entry file;
                    file.name = name;
                    auto read = readCurrentInto(handle, mapped, name, entry, file.bytes);
                    if (!read) return read;
                    return visitor(std::move(file));
                });
}

Result<void, std::string> create(const std::filesystem::path& archive, const std::vector<NewEntry>& entries) {
    ZipHandle handle(zipOpen64(archive.c_str(), APPEND_STATUS_CREATE));
    if (!handle) return fail("cannot create the archive " + archive.string());
    for (const auto& entry : entries) {
        zip_fileinfo info{};
        unsigned mode = S_IFREG | 0644;
        if (entry.kind == NewEntry::Kind::directory) mode = S_IFDIR | 0755;
        if (entry.kind == NewEntry::Kind::symbolicLink) mode = S_IFLNK | 0777;
        info.external_fa = static_cast<uLong>(mode) << 16;
        const bool stored = entry.kind != NewEntry::Kind::file;
        if (zipOpenNewFileInZip4_64(handle.get(), entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    stored ? 0 : Z_DEFLATED, stored ? 0 : Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                                    DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, (kHostUnix << 8) | 20, 0,
                                    0) != ZIP_OK) {
            return fail("cannot add " + entry.name + " to " + archive.string());
        }
        if (!entry.bytes.empty() && zipWriteInFileInZip(handle.get(), entry.bytes.data(),
                                                        static_cast<unsigned>(entry.bytes.size())) != ZIP_OK) {
            zipCloseFileInZip(handle.get());
            return fail("cannot write " + entry.name + " to " + archive.string());
        }
        if (zipCloseFileInZip(handle.get()) != ZIP_OK) return fail("cannot finish " + entry.name);
    }
    zipFile raw = static_cast<zipFile>(handle.release());
    if (zipClose(raw, nullptr) != ZIP_OK) return fail("cannot finish the archive " + archive.string());
    return {};
}

Result<void, std::string> create(const std::filesystem::path& archive,
                                 const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<NewEntry> converted;
    converted.reserve(entries.size());
    for (const auto& [name, bytes] : entries) {
        const bool directory = !name.empty() && name.back() == '/';
        converted.push_back({name, bytes, directory ? NewEntry::Kind::directory : NewEntry::Kind::file});
    }
    return create(archive, converted);
}

Result<void, std::string> checkEntryNames(const std::filesystem::path& archive) {
    return walk(archive, {}, [&](unzFile, const MappedArchive&, const EntryInfo& entry) -> Result<void, std::string> {
        if (entry.kind == EntryKind::symbolicLink)
            return fail("the entry \"" + entry.rawName + "\" is a symbolic link");
        if (safeEntryName(entry.rawName).empty()) {
            return fail("the entry name \"" + entry.rawName + "\" leaves the target folder");
        }
        return {};
    });
}

}  // namespace pp::zip
