#pragma once

// Zip archives: extracting into a directory, reading entries as streams or into memory, writing
// an archive.
//
// Entry names are untrusted. An entry whose name is absolute ("/x", "\x", "C:x"), holds a ".."
// component or is empty, and every symbolic-link entry, is skipped with a warning: nothing is
// ever written outside the target directory, and no link is ever created. A directory entry (a
// name ending in "/" or a directory mode) that carries content is skipped the same way: it is
// neither a directory nor a file.
//
// Reading is bounded: entries are inflated in chunks (never into a buffer sized by what the
// archive claims), and an archive whose entries claim or produce more than its Limits is
// refused. Only stored and deflated entries are read; any other method (bzip2, LZMA, Deflate64)
// and encrypted entries are refused, never passed on as raw bytes.
//
// Threads: every function is synchronous and may be called from any thread; one archive is read
// by one call at a time.

#include "base/Result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pp::zip {

using Progress = std::function<void(size_t done, size_t total)>;

// How much reading an archive may produce. Every limit counts both what the central directory
// declares (checked before anything is read) and what the entries really inflate to.
struct Limits {
    // Output over the archive's size, once the output is past kRatioFreeBytes. Real content stays
    // far below it: photos hardly compress, JSON, scripts and style sheets shrink five- to
    // tenfold. A deflate bomb reaches a thousandfold (deflate's own limit is about 1032 to 1), and
    // entries that share their data or lie about their sizes go further.
    static constexpr uint64_t kMaxRatio = 100;
    // What any archive may produce, whatever its ratio: a small archive of blank pages is no bomb.
    static constexpr uint64_t kRatioFreeBytes = 16 * 1024 * 1024;

    // All the entries read, together.
    uint64_t maxOutputBytes = std::numeric_limits<uint64_t>::max();
    // One entry.
    uint64_t maxEntryBytes = std::numeric_limits<uint64_t>::max();
    uint64_t maxRatio = kMaxRatio;
    uint64_t ratioFreeBytes = kRatioFreeBytes;
};

// What may be written into `directory`'s file system: half of its free space, so that an
// archive never fills the disk. Zero when the file system cannot be asked.
uint64_t outputLimitFor(const std::filesystem::path& directory);

// Extracts every safe file and directory entry below `target` (created when missing). Answers the
// paths of the extracted files, in archive order. Entries whose names cannot be written here
// ("." alone, a component over the file system's name limit) are skipped with a warning. A
// truncated or corrupt archive, an unsupported entry or one beyond the limits (by default:
// outputLimitFor(target) and the ratio) fails, and then nothing extracted stays: the files and
// folders this call made are removed again.
Result<std::vector<std::filesystem::path>, std::string> extractAll(const std::filesystem::path& archive,
                                                                   const std::filesystem::path& target,
                                                                   Progress progress = {});
Result<std::vector<std::filesystem::path>, std::string> extractAll(const std::filesystem::path& archive,
                                                                   const std::filesystem::path& target,
                                                                   const Limits& limits, Progress progress);

// Writes an archive holding the given entries (name, bytes), deflated. Directory entries are
// names ending in "/" with empty bytes.
Result<void, std::string> create(const std::filesystem::path& archive,
                                 const std::vector<std::pair<std::string, std::string>>& entries);

// A regular file entry. `name` is the entry name with "\" turned into "/", "." components and a
// leading "./" removed; it passed the safety check.
struct FileEntry {
    std::string name;
    // What the central directory claims; the bytes read may differ (and are what counts).
    uint64_t declaredSize = 0;
};

// Receives an entry's bytes in order, a chunk at a time; an error stops the reading.
using ChunkSink = std::function<Result<void, std::string>(std::string_view chunk)>;
// Streams the current entry's bytes into a sink, checking its CRC at the end (after the last
// chunk: a sink sees the bytes before they are known to be intact). May be called once.
using ContentReader = std::function<Result<void, std::string>(const ChunkSink& sink)>;
// Called for each safe regular file entry; it may read the entry or not.
using StreamVisitor = std::function<Result<void, std::string>(const FileEntry& entry, const ContentReader& read)>;
// Called for each entry that is skipped (unsafe name, link, directory with content), with the
// raw name and the reason. An error stops the walk; without this callback the entry is only
// logged.
using SkipHandler = std::function<Result<void, std::string>(const std::string& rawName, const std::string& reason)>;

// Walks the archive's entries in archive order: regular files go to `visitor`, directories are
// passed over, everything else to `skipped`. `progress` counts every entry of the archive. Fails
// when the archive cannot be opened, when it claims or produces more than `limits` allow, when
// an entry that is read is damaged (truncated data, wrong CRC), encrypted or compressed with a
// method other than stored or deflate, or when a callback fails (its reason is then the error).
Result<void, std::string> forEachFile(const std::filesystem::path& archive, const Limits& limits,
                                      const StreamVisitor& visitor, const SkipHandler& skipped = {},
                                      Progress progress = {});

// One regular file entry read into memory.
struct Entry {
    std::string name;
    std::string bytes;
};

// forEachFile with each entry read whole into memory, within the default limits (the ratio): for
// archives whose entries are known to be small.
using Visitor = std::function<Result<void, std::string>(Entry&& entry)>;
Result<void, std::string> forEachFile(const std::filesystem::path& archive, const Visitor& visitor,
                                      Progress progress = {});

// An entry to write with `create`; symbolic links exist for tests of readers that must skip them.
struct NewEntry {
    enum class Kind { file, directory, symbolicLink };
    std::string name;
    std::string bytes;  // the content, or the link target
    Kind kind = Kind::file;
};
Result<void, std::string> create(const std::filesystem::path& archive, const std::vector<NewEntry>& entries);

// Fails, naming the entry, when the archive holds an entry that `extractAll` would skip as unsafe (a
// name that is absolute, empty or holds "..", or a symbolic link), an entry whose name is not UTF-8
// (what is unpacked is later named to the page in JSON, which carries text only), or when its
// directory cannot be read. Reads only the archive's directory.
Result<void, std::string> checkEntryNames(const std::filesystem::path& archive);

// The safe form of an entry name ("a/b.txt"), or the empty string when the name must be skipped.
// A trailing "/" (a directory entry) is kept.
std::string safeEntryName(std::string_view name);

}  // namespace pp::zip
