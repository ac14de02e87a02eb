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
#include <unordered_map>
#include <unordered_set>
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

// An installed file map made ready for comparisons: decoded once, looked up by path. Where a
// path is listed twice, the later entry stands. Not copyable: the lookup views the map's text.
class FileMapIndex {
public:
    explicit FileMapIndex(FileMap map);
    FileMapIndex(const FileMapIndex&) = delete;
    FileMapIndex& operator=(const FileMapIndex&) = delete;

    const FileMap& map() const { return m_map; }
    // Position in map().entries() of the entry for `path`.
    std::optional<std::size_t> find(std::string_view path) const;

private:
    FileMap m_map;
    std::unordered_map<std::string_view, std::size_t> m_positions;
};

// Builds the difference one entry of the new map at a time.
class DifferenceBuilder {
public:
    explicit DifferenceBuilder(const FileMapIndex& installed);
    // False when the new map already had an entry for this path.
    bool add(const FileMapEntry& entry);
    FileMapDifference finish(int64_t newStamp) &&;

private:
    const FileMapIndex& m_installed;
    std::vector<bool> m_kept;
    std::size_t m_keptCount = 0;
    std::unordered_set<std::string> m_added;
    FileMapDifference m_result;
};

FileMapDifference difference(const FileMap& newMap, const FileMapIndex& installed);

// Reads the new map's JSON and compares it with the installed map in one pass, keeping only the
// entries that differ. Fails where parseFileMap(json, DuplicatePaths::reject) fails.
Result<FileMapDifference, std::string> differenceFrom(std::string_view newMapJson, const FileMapIndex& installed);

// An XML property list holding one array of strings, and back.
std::string encodeStringArrayPropertyList(const std::vector<std::string>& strings);
Result<std::vector<std::string>, std::string> parseStringArrayPropertyList(std::string_view xml);

// Whether `expected`, an MD5 of a file map (hexadecimal in any case, or Base64), names the raw
// 16-byte `digest`.
bool md5Matches(std::string_view expected, std::string_view digest);

// The raw 16-byte digest that an MD5 of a file map names (exactly when md5Matches would accept
// it), none when the text is no MD5.
std::optional<std::string> md5Digest(std::string_view expected);

}  // namespace pp
