#pragma once

// The update server's file map: a version stamp and one record per web-app file with its MD5
// digest. Also the difference of two maps and the property-list form of the paths to delete.
//
// Threads: plain values and functions; any thread.

#include "base/Result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
    // Optional "sha256" (lower-case hexadecimal) that a vendor's server may add; empty when
    // absent. Where it is given, a package's file must match it as well as the MD5.
    std::string sha256;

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
    // The later entry stands, in the place of the first (maps already installed, which must stay
    // usable).
    keepLast,
};

// Decodes the JSON form. Every entry needs "path" and "md5" as strings and "ts" and "size" as
// integers; "ts" and "files" of the map are optional, and so is an entry's "sha256" (text).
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

// The installed file map, kept between update checks and looked up by path. It is held for the
// life of the application, so it is stored compactly: all paths in one text, one fixed-size slot
// per entry (a hexadecimal MD5 as its 16 bytes), and an open-addressing table of slot numbers.
// Where a path is listed twice, the later entry stands, in the place of the first.
class FileMapIndex {
public:
    // Nothing installed.
    FileMapIndex() = default;
    explicit FileMapIndex(const FileMap& map);
    // Reads an installed map's JSON straight into the index (no decoded map in between).
    static Result<FileMapIndex, std::string> fromJson(std::string_view json);

    FileMapIndex(FileMapIndex&&) noexcept = default;
    FileMapIndex& operator=(FileMapIndex&&) noexcept = default;
    FileMapIndex(const FileMapIndex&) = delete;
    FileMapIndex& operator=(const FileMapIndex&) = delete;

    std::optional<int64_t> stamp() const { return m_stamp; }
    std::size_t size() const { return m_slots.size(); }
    // Position of the entry for `path`, in the map's order.
    std::optional<std::size_t> find(std::string_view path) const;
    std::string_view path(std::size_t position) const;
    // Whether the entry's MD5 is exactly this text.
    bool hasMD5(std::size_t position, std::string_view md5) const;
    FileMapEntry entry(std::size_t position) const;
    // The decoded map, for writing it out.
    FileMap map() const;

private:
    // 40 bytes.
    struct Slot {
        int64_t ts = 0;
        int64_t size = 0;
        uint32_t pathOffset = 0;
        uint32_t pathLength : 31 = 0;
        // A lower-case hexadecimal digest is kept as its 16 bytes; any other text in m_text, its
        // offset and length in the first 8 bytes.
        uint32_t binaryMD5 : 1 = 0;
        unsigned char md5[16] = {};
    };

    // False when the text grew beyond what the slots can address.
    bool add(std::string_view path, std::string_view md5, int64_t ts, int64_t size);
    bool storeMD5(Slot& slot, std::string_view md5);
    std::string md5Text(const Slot& slot) const;
    void growTable();
    void finishBuilding();

    std::optional<int64_t> m_stamp;
    bool m_hasFiles = false;
    std::string m_text;
    std::vector<Slot> m_slots;
    // Slot number + 1 per table place; 0 is a free place. The size is a power of two.
    std::vector<uint32_t> m_table;
};

// Builds the difference one entry of the new map at a time.
class DifferenceBuilder {
public:
    explicit DifferenceBuilder(const FileMapIndex& installed);
    // False when the new map already had an entry for this path.
    bool add(std::string_view path, std::string_view md5, int64_t ts, int64_t size, std::string_view sha256 = {});
    bool add(const FileMapEntry& entry) { return add(entry.path, entry.md5, entry.ts, entry.size, entry.sha256); }
    FileMapDifference finish(int64_t newStamp) &&;

private:
    const FileMapIndex& m_installed;
    std::vector<bool> m_kept;
    std::size_t m_keptCount = 0;
    std::size_t m_next = 0;
    std::unordered_set<std::string> m_added;
    FileMapDifference m_result;
};

FileMapDifference difference(const FileMap& newMap, const FileMapIndex& installed);

// Reads the new map's JSON and compares it with the installed map in one pass, keeping only the
// entries that differ. Fails where parseFileMap(json, DuplicatePaths::reject) fails.
Result<FileMapDifference, std::string> differenceFrom(std::string_view newMapJson, const FileMapIndex& installed);
// The same for a map in a file, read straight into the parser's buffer.
Result<FileMapDifference, std::string> differenceFromFile(const std::filesystem::path& newMap,
                                                          const FileMapIndex& installed);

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
