#include "core/zip/Zip.h"

#include "base/CPtr.h"
#include "base/FileDescriptor.h"
#include "base/Log.h"
#include "base/Text.h"
#include "base/Try.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <minizip/ioapi.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace pp::zip {
namespace {

using UnzipHandle = CPtr<void, unzClose>;

struct ZipCloser {
    void operator()(void* handle) const { zipClose(static_cast<zipFile>(handle), nullptr); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;

constexpr size_t kChunk = 64 * 1024;
// Deflated entries that claim at most this size are inflated in one call into a buffer of that
// size (libdeflate, much faster than zlib's streaming inflate on the small files of an update
// package); larger ones, and those whose claim is wrong, are inflated in chunks.
constexpr uint64_t kWholeBufferLimit = 1024 * 1024;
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
    } else {
        // A folder by its name's last character, or by a Unix folder mode.
        const bool namedAsFolder =
            !entry.rawName.empty() && (entry.rawName.back() == '/' || entry.rawName.back() == '\\');
        if (namedAsFolder || ((info.version >> 8) == kHostUnix && S_ISDIR(mode))) entry.kind = EntryKind::directory;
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

    // Entries read since pages were last dropped span [readFrom, readTo).
    uint64_t readFrom = 0;
    uint64_t readTo = 0;

    // The pages of entries that have been read are dropped from the process a few megabytes at a
    // time: a mapped archive of several gigabytes would otherwise count whole in the resident size,
    // as read, while dropping the pages of each small entry on its own (a TLB flush on every core
    // each time) halved the rate of installing packages of small files.
    void entryRead(uint64_t begin, uint64_t end) {
        static constexpr uint64_t kDropEvery = 4 << 20;
        if (readFrom == readTo) {
            readFrom = begin;
            readTo = end;
        } else {
            readFrom = std::min(readFrom, begin);
            readTo = std::max(readTo, end);
        }
        if (readTo - readFrom >= kDropEvery) dropRead();
    }
    void dropRead() {
        static const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        const uint64_t first = readFrom - readFrom % page;
        if (readTo > first)
            ::madvise(const_cast<char*>(data + first), static_cast<size_t>(readTo - first), MADV_DONTNEED);
        readFrom = readTo = 0;
    }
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
    file = FileDescriptor(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
        return fail(unusable);
    }
    source.mapping = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (source.mapping == MAP_FAILED) return fail(unusable + ": " + std::strerror(errno));
    // Entries are read front to back, each once.
    ::madvise(source.mapping, static_cast<size_t>(info.st_size), MADV_SEQUENTIAL);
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

libdeflate_decompressor* entryDecompressor() {
    thread_local const CPtr<libdeflate_decompressor, libdeflate_free_decompressor> decompressor(
        libdeflate_alloc_decompressor());
    return decompressor.get();
}

// What the entries of one walk have produced, against its limits.
class OutputBudget {
public:
    OutputBudget(const Limits& limits, uint64_t archiveSize) : m_limits(limits) {
        const uint64_t byRatio =
            std::max(limits.ratioFreeBytes,
                     archiveSize > std::numeric_limits<uint64_t>::max() / std::max<uint64_t>(limits.maxRatio, 1)
                         ? std::numeric_limits<uint64_t>::max()
                         : archiveSize * limits.maxRatio);
        m_total = std::min(limits.maxOutputBytes, byRatio);
        if (byRatio < limits.maxOutputBytes) {
            m_reason = " (" + std::to_string(limits.maxRatio) + " times the archive's " + std::to_string(archiveSize) +
                       " bytes)";
        }
    }

    // Checks what the central directory claims, before anything is read.
    Result<void, std::string> declare(uint64_t declaredTotal) const {
        if (declaredTotal > m_total) {
            return fail("the archive is too large: its entries claim " + std::to_string(declaredTotal) +
                        " bytes, more than the " + std::to_string(m_total) + " allowed" + m_reason);
        }
        return {};
    }
    Result<void, std::string> declareEntry(const std::string& name, uint64_t declared) const {
        if (declared > m_limits.maxEntryBytes) {
            return fail("the entry " + name + " is too large: it claims " + std::to_string(declared) +
                        " bytes, more than the " + std::to_string(m_limits.maxEntryBytes) + " allowed");
        }
        return {};
    }
    // Counts `count` more bytes of the current entry (`entryBytes` so far).
    Result<void, std::string> produce(const std::string& name, uint64_t entryBytes, uint64_t count) {
        if (count > m_limits.maxEntryBytes || entryBytes > m_limits.maxEntryBytes - count) {
            return fail("the entry " + name + " is too large: it inflates to more than " +
                        std::to_string(m_limits.maxEntryBytes) + " bytes");
        }
        if (count > m_total || m_produced > m_total - count) {
            return fail("the archive is too large: its entries inflate to more than the " + std::to_string(m_total) +
                        " bytes allowed" + m_reason);
        }
        m_produced += count;
        return {};
    }

private:
    Limits m_limits;
    uint64_t m_total = 0;
    uint64_t m_produced = 0;
    // Why m_total is what it is, when the ratio sets it.
    std::string m_reason;
};

// Reads the current entry's bytes into `sink`, in chunks. minizip checks the local header and finds
// where the entry's data starts; the data is then inflated straight from the mapped archive
// (minizip's own reading copies it through a small buffer, sets up a new inflate stream per entry
// and passes the raw bytes of methods it does not know). The bytes are what the data holds, not
// what the directory claims: the stored data up to its compressed size, the deflate stream up to
// its end. The CRC comes from the central directory and is checked at the end.
Result<void, std::string> readCurrent(unzFile handle, MappedArchive& archive, const std::string& name,
                                      const EntryInfo& entry, OutputBudget& budget, const ChunkSink& sink) {
    if ((entry.flags & 1) != 0) return fail("the entry " + name + " is encrypted");
    PP_TRY(budget.declareEntry(name, entry.size));
    int method = 0;
    int level = 0;
    if (unzOpenCurrentFile2(handle, &method, &level, 1) != UNZ_OK) return fail("cannot open the entry " + name);
    const uint64_t start = unzGetCurrentFileZStreamPos64(handle);
    unzCloseCurrentFile(handle);
    if (start > archive.size || entry.compressedSize > archive.size - start) {
        return fail("cannot read the entry " + name + " (the archive is truncated)");
    }
    const char* input = archive.data + start;
    struct ReleaseAfterReading {
        MappedArchive& archive;
        uint64_t begin;
        uint64_t end;
        ~ReleaseAfterReading() { archive.entryRead(begin, end); }
    } release{archive, start, start + entry.compressedSize};
    uint32_t checksum = 0;
    uint64_t produced = 0;
    auto deliver = [&](const char* bytes, size_t count) -> Result<void, std::string> {
        if (count == 0) return {};
        PP_TRY(budget.produce(name, produced, count));
        produced += count;
        checksum = libdeflate_crc32(checksum, bytes, count);
        return sink(std::string_view(bytes, count));
    };

    if (method == 0) {
        for (uint64_t offset = 0; offset < entry.compressedSize; offset += kChunk) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(kChunk, entry.compressedSize - offset));
            PP_TRY(deliver(input + offset, count));
        }
    } else if (method == Z_DEFLATED) {
        bool done = false;
        if (entry.size <= kWholeBufferLimit) {
            // One call into a buffer of the claimed size; only when the claim is too small does
            // the streaming inflate below start over.
            libdeflate_decompressor* decompressor = entryDecompressor();
            thread_local std::string whole;
            whole.resize(static_cast<size_t>(entry.size));
            size_t count = 0;
            const libdeflate_result result =
                decompressor
                    ? libdeflate_deflate_decompress(decompressor, input, static_cast<size_t>(entry.compressedSize),
                                                    whole.data(), whole.size(), &count)
                    : LIBDEFLATE_INSUFFICIENT_SPACE;
            if (result == LIBDEFLATE_BAD_DATA) return fail("cannot read the entry " + name + " (corrupt data)");
            if (result == LIBDEFLATE_SUCCESS) {
                PP_TRY(deliver(whole.data(), count));
                done = true;
            }
            if (whole.capacity() > kWholeBufferLimit) std::string().swap(whole);
        }
        if (!done) {
            z_stream* stream = entryInflater();
            if (!stream) return fail(std::string("cannot set up the inflater"));
            thread_local std::string buffer(kChunk, '\0');
            uint64_t remainingInput = entry.compressedSize;
            stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
            stream->avail_in = 0;
            int status = Z_OK;
            do {
                if (stream->avail_in == 0 && remainingInput > 0) {
                    const uInt chunk = static_cast<uInt>(std::min<uint64_t>(remainingInput, 1u << 30));
                    stream->avail_in = chunk;
                    remainingInput -= chunk;
                }
                stream->next_out = reinterpret_cast<Bytef*>(buffer.data());
                stream->avail_out = static_cast<uInt>(buffer.size());
                status = inflate(stream, Z_NO_FLUSH);
                const size_t count = buffer.size() - stream->avail_out;
                if (status != Z_OK && status != Z_STREAM_END && !(status == Z_BUF_ERROR && count > 0)) {
                    const bool truncated = status == Z_BUF_ERROR && stream->avail_in == 0 && remainingInput == 0;
                    return fail("cannot read the entry " + name +
                                (truncated ? std::string(" (the data is truncated)")
                                           : " (corrupt data, zlib status " + std::to_string(status) + ")"));
                }
                PP_TRY(deliver(buffer.data(), count));
            } while (status != Z_STREAM_END);
        }
    } else {
        return fail("cannot read the entry " + name + " (compression method " + std::to_string(method) +
                    " is not supported)");
    }
    if (checksum != entry.crc) return fail("the entry " + name + " is corrupt (CRC mismatch)");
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

// Why an entry is not read as a file or a directory; empty when it is.
std::string skipReason(const EntryInfo& entry, const std::string& name) {
    if (name.empty()) return "its name is unsafe";
    if (entry.kind == EntryKind::symbolicLink) return "it is a link";
    if (entry.kind == EntryKind::directory && (entry.size != 0 || entry.compressedSize > 2)) {
        // An empty deflate stream takes two bytes.
        return "it is a directory with content";
    }
    return {};
}

struct WalkedEntry {
    const EntryInfo& info;
    // The safe name, empty when the entry is to be skipped.
    const std::string& name;
    const std::string& skipped;
};

template <typename Visit>
Result<void, std::string> walk(const std::filesystem::path& archive, const Limits& limits, const Progress& progress,
                               Visit&& visit) {
    uint64_t total = 0;
    ArchiveSource source;
    const auto opened = PP_TRY(openArchive(archive, source, total));
    unzFile handle = opened.get();
    if (total == 0) {
        if (progress) progress(0, 0);
        return {};
    }
    OutputBudget budget(limits, source.mapped.size);

    // What the directory claims is checked first, so a bomb is refused before anything is written.
    uint64_t declared = 0;
    int status = unzGoToFirstFile(handle);
    while (status == UNZ_OK) {
        const auto entry = PP_TRY(currentEntry(handle));
        if (entry.kind == EntryKind::file) {
            declared = entry.size > std::numeric_limits<uint64_t>::max() - declared
                           ? std::numeric_limits<uint64_t>::max()
                           : declared + entry.size;
        }
        status = unzGoToNextFile(handle);
    }
    if (status != UNZ_END_OF_LIST_OF_FILE) return fail("the archive " + archive.string() + " is corrupt");
    PP_TRY(budget.declare(declared));

    status = unzGoToFirstFile(handle);
    size_t done = 0;
    while (status == UNZ_OK) {
        const EntryInfo info = PP_TRY(currentEntry(handle));
        const std::string name = safeEntryName(info.rawName);
        const std::string skipped = skipReason(info, name);
        bool read = false;
        ContentReader reader = [&](const ChunkSink& sink) -> Result<void, std::string> {
            if (read) return fail("the entry " + name + " was read twice");
            read = true;
            return readCurrent(handle, source.mapped, name, info, budget, sink);
        };
        PP_TRY(visit(WalkedEntry{info, name, skipped}, reader));
        ++done;
        if (progress) progress(done, static_cast<size_t>(total));
        status = unzGoToNextFile(handle);
    }
    if (status != UNZ_END_OF_LIST_OF_FILE) return fail("the archive " + archive.string() + " is corrupt");
    return {};
}

// Removes what a failed extraction made, newest first; folders only when empty.
struct Undo {
    std::vector<std::filesystem::path> made;
    bool keep = false;
    ~Undo() {
        if (keep) return;
        std::error_code ignored;
        for (auto it = made.rbegin(); it != made.rend(); ++it) std::filesystem::remove(*it, ignored);
    }
};

// Creates the missing folders of `directory` (below `target`), recording each one made.
Result<void, std::string> makeDirectories(const std::filesystem::path& directory, Undo& undo) {
    std::vector<std::filesystem::path> missing;
    std::error_code error;
    for (auto current = directory;
         !current.empty() && !std::filesystem::exists(std::filesystem::symlink_status(current, error));
         current = current.parent_path()) {
        missing.push_back(current);
        if (current == current.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
            return fail("cannot create " + it->string() + ": " + std::strerror(errno));
        }
        undo.made.push_back(*it);
    }
    if (!std::filesystem::is_directory(directory, error)) return fail("cannot create " + directory.string());
    return {};
}

// Whether the file system can hold `relative` below `target`: no component longer than a name may
// be, and the whole path within the path limit.
bool fitsTheFileSystem(const std::filesystem::path& target, const std::string& relative) {
    if (target.native().size() + 1 + relative.size() >= PATH_MAX) return false;
    size_t start = 0;
    while (start < relative.size()) {
        const size_t end = std::min(relative.find('/', start), relative.size());
        if (end - start > NAME_MAX) return false;
        start = end + 1;
    }
    return true;
}

// A name that is not UTF-8, shown in an error: every byte outside ASCII as \xNN.
std::string escapedBytes(std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x80) {
            shown += c;
        } else {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0xF];
        }
    }
    return shown;
}

}  // namespace

std::string safeEntryName(std::string_view name) {
    std::string normalized(name);
    for (char& c : normalized) {
        if (c == '\\') c = '/';
    }
    // "." components name the folder they are in: "./a", "a/./b" and "a/./" lose them.
    std::string joined;
    bool first = true;
    for (size_t start = 0; start <= normalized.size();) {
        const size_t end = std::min(normalized.find('/', start), normalized.size());
        const std::string_view component(normalized.data() + start, end - start);
        if (component != ".") {
            if (!first) joined += '/';
            joined.append(component);
            first = false;
        }
        start = end + 1;
    }
    normalized = std::move(joined);
    if (normalized.empty() || normalized.front() == '/') return {};
    // A drive letter ("C:") would make the name absolute on some systems.
    if (normalized.size() >= 2 && normalized[1] == ':') return {};
    for (size_t start = 0; start <= normalized.size();) {
        const size_t end = std::min(normalized.find('/', start), normalized.size());
        if (normalized.compare(start, end - start, "..") == 0) return {};
        start = end + 1;
    }
    return normalized;
}

uint64_t outputLimitFor(const std::filesystem::path& directory) {
    // The nearest existing folder decides the file system.
    std::filesystem::path existing = directory;
    std::error_code error;
    while (!existing.empty() && !std::filesystem::exists(existing, error) && existing != existing.parent_path()) {
        existing = existing.parent_path();
    }
    struct statvfs info {};
    if (existing.empty() || ::statvfs(existing.c_str(), &info) != 0) return 0;
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize / 2;
}

Result<std::vector<std::filesystem::path>, std::string> extractAll(const std::filesystem::path& archive,
                                                                   const std::filesystem::path& target,
                                                                   Progress progress) {
    Limits limits;
    limits.maxOutputBytes = outputLimitFor(target);
    return extractAll(archive, target, limits, std::move(progress));
}

Result<std::vector<std::filesystem::path>, std::string> extractAll(const std::filesystem::path& archive,
                                                                   const std::filesystem::path& target,
                                                                   const Limits& limits, Progress progress) {
    Undo undo;
    PP_TRY(makeDirectories(target, undo));
    std::vector<std::filesystem::path> extracted;
    PP_TRY(walk(archive, limits, progress,
                [&](const WalkedEntry& entry, const ContentReader& read) -> Result<void, std::string> {
                    if (!entry.skipped.empty()) {
                        log::warning("Skipping unsafe zip entry \"{}\" of {}: {}", entry.info.rawName, archive.string(),
                                     entry.skipped);
                        return {};
                    }
                    const std::string& name = entry.name;
                    if (!fitsTheFileSystem(target, name)) {
                        log::warning("Skipping zip entry \"{}\" of {}: its name is too long", entry.info.rawName,
                                     archive.string());
                        return {};
                    }
                    const std::filesystem::path relative(name);
                    if (!staysInside(target, relative)) {
                        log::warning("Skipping zip entry \"{}\": a folder on its way is a link", entry.info.rawName);
                        return {};
                    }
                    const std::filesystem::path destination = target / relative;
                    if (entry.info.kind == EntryKind::directory) return makeDirectories(destination, undo);
                    PP_TRY(makeDirectories(destination.parent_path(), undo));
                    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(destination));
                    FileDescriptor file;
                    file = FileDescriptor(
                        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
                    if (!file.valid())
                        return fail("cannot write " + destination.string() + ": " + std::strerror(errno));
                    if (!existed) undo.made.push_back(destination);
                    PP_TRY(read([&](std::string_view chunk) -> Result<void, std::string> {
                        while (!chunk.empty()) {
                            const ssize_t count = ::write(file.get(), chunk.data(), chunk.size());
                            if (count < 0 && errno == EINTR) continue;
                            if (count <= 0)
                                return fail("cannot write " + destination.string() + ": " + std::strerror(errno));
                            chunk.remove_prefix(static_cast<size_t>(count));
                        }
                        return {};
                    }));
                    extracted.push_back(destination);
                    return {};
                }));
    undo.keep = true;
    return extracted;
}

Result<void, std::string> forEachFile(const std::filesystem::path& archive, const Limits& limits,
                                      const StreamVisitor& visitor, const SkipHandler& skipped, Progress progress) {
    return walk(archive, limits, progress,
                [&](const WalkedEntry& entry, const ContentReader& read) -> Result<void, std::string> {
                    if (!entry.skipped.empty()) {
                        if (skipped) return skipped(entry.info.rawName, entry.skipped);
                        log::warning("Skipping unsafe zip entry \"{}\" of {}: {}", entry.info.rawName, archive.string(),
                                     entry.skipped);
                        return {};
                    }
                    if (entry.info.kind == EntryKind::directory) return {};
                    return visitor(FileEntry{entry.name, entry.info.size}, read);
                });
}

Result<void, std::string> forEachFile(const std::filesystem::path& archive, const Visitor& visitor, Progress progress) {
    return forEachFile(
        archive, Limits{},
        [&](const FileEntry& entry, const ContentReader& read) -> Result<void, std::string> {
            Entry file;
            file.name = entry.name;
            PP_TRY(read([&](std::string_view chunk) -> Result<void, std::string> {
                file.bytes.append(chunk);
                return {};
            }));
            return visitor(std::move(file));
        },
        {}, std::move(progress));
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
    // Only the central directory is read; no entry is inflated.
    uint64_t total = 0;
    ArchiveSource source;
    const auto opened = PP_TRY(openArchive(archive, source, total));
    unzFile handle = opened.get();
    if (total == 0) return {};
    int status = unzGoToFirstFile(handle);
    while (status == UNZ_OK) {
        const EntryInfo info = PP_TRY(currentEntry(handle));
        // Names are files the page is told about later, in JSON, which carries text only.
        if (!isValidUtf8(info.rawName)) {
            return fail("the entry name \"" + escapedBytes(info.rawName) + "\" is not UTF-8");
        }
        if (info.kind == EntryKind::symbolicLink) return fail("the entry \"" + info.rawName + "\" is a symbolic link");
        if (safeEntryName(info.rawName).empty()) {
            return fail("the entry name \"" + info.rawName + "\" leaves the target folder");
        }
        status = unzGoToNextFile(handle);
    }
    if (status != UNZ_END_OF_LIST_OF_FILE) return fail("the archive " + archive.string() + " is corrupt");
    return {};
}

}  // namespace pp::zip
