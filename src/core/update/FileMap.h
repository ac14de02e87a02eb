#pragma once

// The update server's file map: a version stamp and one record per web-app file with its MD5
// digest. Also the difference of two maps and the property-list form of the paths to delete.
//
// Threads: plain values and functions; any thread.

#include "base/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pp {

struct FileMapEntry {
    // Storage path relative to the web application's root.
    std::string path;
    // Compared for equality only.
    std::string md5;
    int64_t ts = 0;
    int64_t size = 0;

    bool operator==(const FileMapEntry&) const = default;
};

struct FileMap {
    std::optional<int64_t> ts;
    std::optional<std::vector<FileMapEntry>> files;

    int64_t stampOrZero() const { return ts.value_or(0); }
    const std::vector<FileMapEntry>& entries() const;
};

// What a file map with the same path twice is turned into.
enum class DuplicatePaths {
    // Refused: the map is not used at all (maps from the server).
    reject,
    // The later entry stands (maps already installed, which must stay usable).
    keepLast,
};

// Decodes the JSON form. Every entry needs "path" and "md5" as strings and "ts" and "size" as
// integers; "ts" and "files" of the map are optional.
Result<FileMap, std::string> parseFileMap(std::string_view json, DuplicatePaths duplicates);

// The JSON form; absent optional members are left out.
std::string encodeFileMap(const FileMap& map);

struct FileMapDifference {
    // "ts" of the new map (0 when absent) and the entries that are new or whose MD5 changed.
    FileMap missing;
    // Paths of the installed map that the new map no longer has, sorted ascending.
    std::vector<std::string> pathsToDelete;
    // Sum of the missing entries' sizes.
    int64_t missingSize = 0;
};

FileMapDifference difference(const FileMap& newMap, const FileMap& installedMap);

// An XML property list holding one array of strings, and back.
std::string encodeStringArrayPropertyList(const std::vector<std::string>& strings);
Result<std::vector<std::string>, std::string> parseStringArrayPropertyList(std::string_view xml);

// Whether `digest` (hexadecimal in any case, or Base64) names the MD5 of `bytes`.
bool md5Matches(std::string_view digest, std::string_view bytes);

}  // namespace pp
