#pragma once

// Zip archives: extracting into a directory, reading entries into memory, writing an archive.
//
// Entry names are untrusted. An entry whose name is absolute ("/x", "\x", "C:x"), holds a ".."
// component or is empty, and every symbolic-link entry, is skipped with a warning: nothing is
// ever written outside the target directory, and no link is ever created.
//
// Threads: every function is synchronous and may be called from any thread; one archive is read
// by one call at a time.

#include "base/Result.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pp::zip {

using Progress = std::function<void(size_t done, size_t total)>;

// Extracts every safe file and directory entry below `target` (created when missing). Answers the
// paths of the extracted files, in archive order. A truncated or corrupt archive fails; files
// extracted before the failure stay.
Result<std::vector<std::filesystem::path>, std::string> extractAll(const std::filesystem::path& archive,
                                                                   const std::filesystem::path& target,
                                                                   Progress progress = {});

// Writes an archive holding the given entries (name, bytes), deflated. Directory entries are
// names ending in "/" with empty bytes.
Result<void, std::string> create(const std::filesystem::path& archive,
                                 const std::vector<std::pair<std::string, std::string>>& entries);

// One regular file entry read into memory. `name` is the entry name with "\" turned into "/" and
// a leading "./" removed; it passed the safety check.
struct Entry {
    std::string name;
    std::string bytes;
};

// Calls `visitor` for each safe regular file entry in archive order (directory entries and unsafe
// names are skipped). `progress` counts every entry of the archive. Fails when the archive cannot
// be opened, an entry cannot be read (truncated data, wrong CRC) or the visitor stops; the
// visitor's own reason is then the error.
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
// name that is absolute, empty or holds "..", or a symbolic link), or when its directory cannot be
// read. Reads only the archive's directory.
Result<void, std::string> checkEntryNames(const std::filesystem::path& archive);

// The safe form of an entry name ("a/b.txt"), or the empty string when the name must be skipped.
// A trailing "/" (a directory entry) is kept.
std::string safeEntryName(std::string_view name);

}  // namespace pp::zip
