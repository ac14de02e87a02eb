/*
 * Reads, writes and compares update file maps: JSON objects with an optional "ts" stamp and an
 * optional "files" array whose entries carry "path", "md5", "ts", "size" and an optional "sha256".
 * One streaming reader walks the text and hands each finished entry to a callback. That callback
 * either builds a FileMap (parseFileMap), fills a compact FileMapIndex (fromJson), or feeds a
 * DifferenceBuilder that checks the entry against an installed index and yields the entries to
 * fetch and the paths to delete. FileMapIndex keeps all path text in one buffer and finds paths
 * through an open-addressed table of one-based slot numbers. String-array property lists and MD5
 * checks in hex or base64 are handled here too.
 */
#include "core/update/FileMap.h"

#include "base/GObjectPtr.h"
#include "base/Text.h"

#include <glib.h>
#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace pp {
namespace {

namespace ondemand = simdjson::ondemand;

// One entry as the reader hands it over: the strings view the parser's buffer and stay valid
// until the reading ends.
struct EntryView {
    std::string_view path;
    std::string_view md5;
    // ts and size stay 0 only until they are read, because readEntry refuses an entry that lacks
    // either one, so these defaults never reach the callback.
    int64_t ts = 0;
    int64_t size = 0;
    // Empty when the entry has no "sha256", and encodeFileMap then leaves the member out.
    std::string_view sha256;
};

// What the reader learns besides the entries. ts stays none when "ts" is absent or null. hasFiles
// is set only once "files" proved to be an array, so "files": [] is kept apart from a map that has
// no "files".
struct MapHeader {
    std::optional<int64_t> ts;
    bool hasFiles = false;
};

// A reason to stop reading, or none.
using Problem = std::optional<std::string>;

std::string notJson(simdjson::error_code error) {
    return std::string("the file map is not valid JSON: ") + simdjson::error_message(error);
}

// The error of a value read as the wrong type: a wrong type is the map's fault, anything else is
// broken JSON.
Problem typeProblem(simdjson::error_code error, std::string wrongType) {
    // Integers beyond the int64 range and badly formed numbers count as a wrong type too, so they
    // get the map's own message rather than a JSON error.
    if (error == simdjson::INCORRECT_TYPE || error == simdjson::NUMBER_OUT_OF_RANGE ||
        error == simdjson::NUMBER_ERROR) {
        return wrongType;
    }
    return notJson(error);
}

// A fraction or an integer beyond int64 gives `wrongType`; on success `out` holds the value.
Problem readInteger(ondemand::value& value, int64_t& out, const char* wrongType) {
    if (auto error = value.get_int64().get(out)) return typeProblem(error, wrongType);
    return std::nullopt;
}

// A member name as written, unescaped only where it holds an escape. Names are compared without
// copying them; one with a backslash is unescaped into the parser's buffer.
Problem readKey(ondemand::field& member, std::string_view& key) {
    // raw() points just past the opening quote. The scan stops at the closing quote or at the
    // first backslash, whichever comes first. For the key ts it stops at length 2, and the view
    // covers the input text without a copy.
    const char* raw = member.key().raw();
    std::size_t length = 0;
    while (raw[length] != '"' && raw[length] != '\\') ++length;
    if (raw[length] == '"') {
        key = std::string_view(raw, length);
        return std::nullopt;
    }
    // A backslash means the name may be spelled with escapes, so it is unescaped before the
    // comparison; an escaped spelling of "path" still matches.
    if (auto error = member.unescaped_key().get(key)) return notJson(error);
    return std::nullopt;
}

// A string value. Most strings hold no escape and are viewed where they stand in the text;
// others are unescaped into the parser's buffer.
Problem readText(ondemand::value& value, std::string_view& out, std::string_view key) {
    const std::string_view token = value.raw_json_token();
    if (!token.empty() && token.front() == '"') {
        // The raw token may run on past the closing quote, for example through whitespace before
        // the next comma, so the content is cut back to its last quote.
        std::string_view content = token.substr(1);
        while (!content.empty() && content.back() != '"') content.remove_suffix(1);
        if (!content.empty()) content.remove_suffix(1);
        // Only text without escapes can be viewed in place; with a backslash the value goes
        // through get_string so its escapes are decoded.
        if (content.find('\\') == std::string_view::npos) {
            // Consumes the value without copying it.
            ondemand::raw_json_string ignored;
            // The value must still be consumed, so that the iterator moves on to the next field.
            if (auto error = value.get_raw_json_string().get(ignored)) return notJson(error);
            out = content;
            return std::nullopt;
        }
    }
    // A token that is not a string, such as a number or null, ends here: get_string reports a
    // wrong type, which becomes the "is not text" message.
    if (auto error = value.get_string().get(out)) {
        return typeProblem(error, "\"" + std::string(key) + "\" of a file entry is not text");
    }
    return std::nullopt;
}

// Reads a file map with simdjson's on-demand parser: no document is built, and each entry goes
// to `accept` as soon as it is complete. Members the map does not define are skipped whatever
// they hold; null stands for an absent "ts" or "files".
template <typename Accept>
class FileMapReader {
public:
    // Returns the header only when the whole text was read. A problem from the JSON or from
    // `accept` fails the read, and entries already handed to `accept` stay wherever the callback
    // put them.
    static Result<MapHeader, std::string> read(const simdjson::padded_string_view& text, Accept& accept) {
        FileMapReader reader(accept);
        if (auto problem = reader.readDocument(text)) return fail(std::move(*problem));
        return reader.m_header;
    }

private:
    explicit FileMapReader(Accept& accept) : m_accept(accept) {}

    Problem readDocument(const simdjson::padded_string_view& text) {
        ondemand::document document;
        // The on-demand parser needs the padded text; it reads past the end of the text.
        if (auto error = m_parser.iterate(text).get(document)) return notJson(error);
        ondemand::object root;
        // A top-level array, string or number is the map's fault and is reported as not an object.
        if (auto error = document.get_object().get(root))
            return typeProblem(error, "the file map is not a JSON object");
        // Members are handled in the order written. A repeated "ts" overwrites the stamp, and a
        // repeated "files" hands its entries to `accept` again.
        for (auto result : root) {
            ondemand::field member;
            if (auto error = std::move(result).get(member)) return notJson(error);
            std::string_view key;
            if (auto problem = readKey(member, key)) return problem;
            Problem problem;
            if (key == "ts") {
                problem = readStamp(member.value());
            } else if (key == "files") {
                problem = readFiles(member.value());
            }
            if (problem) return problem;
        }
        // Past the map's closing brace only the end may follow.
        if (!document.current_location().error()) {
            return std::string("the file map is not valid JSON: text after the map");
        }
        return std::nullopt;
    }

    static Problem isNull(ondemand::value& value, bool& null) {
        if (auto error = value.is_null().get(null)) return notJson(error);
        return std::nullopt;
    }

    Problem readStamp(ondemand::value& value) {
        bool null = false;
        // When the value is null nothing more is read and ts stays none; otherwise the same value
        // is read again as an integer.
        if (auto problem = isNull(value, null); problem || null) return problem;
        int64_t stamp = 0;
        if (auto problem = readInteger(value, stamp, "\"ts\" is not an integer")) return problem;
        m_header.ts = stamp;
        return std::nullopt;
    }

    Problem readFiles(ondemand::value& value) {
        bool null = false;
        // A null "files" leaves hasFiles false, exactly as if the member were absent.
        if (auto problem = isNull(value, null); problem || null) return problem;
        ondemand::array files;
        if (auto error = value.get_array().get(files)) return typeProblem(error, "\"files\" is not an array");
        // Set before the elements are read, so an empty array still marks the map as one that
        // lists files.
        m_header.hasFiles = true;
        for (auto element : files) {
            ondemand::value item;
            if (auto error = element.get(item)) return notJson(error);
            ondemand::object object;
            if (auto error = item.get_object().get(object)) return typeProblem(error, "a file entry is not an object");
            if (auto problem = readEntry(object)) return problem;
        }
        return std::nullopt;
    }

    Problem readEntry(ondemand::object& object) {
        // One bit for each required member; sha256 has no bit because it may be absent.
        static constexpr unsigned kPath = 1, kMd5 = 2, kTs = 4, kSize = 8;
        EntryView entry;
        unsigned seen = 0;
        for (auto result : object) {
            ondemand::field member;
            if (auto error = std::move(result).get(member)) return notJson(error);
            std::string_view key;
            if (auto problem = readKey(member, key)) return problem;
            Problem problem;
            if (key == "path") {
                problem = readText(member.value(), entry.path, key);
                seen |= kPath;
            } else if (key == "md5") {
                problem = readText(member.value(), entry.md5, key);
                seen |= kMd5;
            } else if (key == "ts") {
                problem = readInteger(member.value(), entry.ts, "\"ts\" of a file entry is not an integer");
                seen |= kTs;
            } else if (key == "size") {
                problem = readInteger(member.value(), entry.size, "\"size\" of a file entry is not an integer");
                seen |= kSize;
            } else if (key == "sha256") {
                problem = readText(member.value(), entry.sha256, key);
            }
            if (problem) return problem;
        }
        // path is checked first so that the message for every other gap can name the entry.
        if ((seen & kPath) == 0) return std::string("a file entry has no \"path\"");
        // For example, an entry with path, md5 and ts but no size leaves seen at 7 instead of 15
        // and is refused by its path.
        if (seen != (kPath | kMd5 | kTs | kSize)) {
            return "the file entry " + std::string(entry.path) + " is incomplete";
        }
        // A problem returned by the callback, such as a duplicate path, ends the reading at this
        // entry.
        return m_accept(entry);
    }

    ondemand::parser m_parser;
    Accept& m_accept;
    MapHeader m_header;
};

// The callback is taken by value so that a temporary lambda can be passed; the reader holds it by
// reference while the read lasts.
template <typename Accept>
Result<MapHeader, std::string> readFileMap(const simdjson::padded_string_view& text, Accept accept) {
    return FileMapReader<Accept>::read(text, accept);
}

// The text with the padding the parser reads past its end.
simdjson::padded_string padded(std::string_view text) {
    // Copies the text once. Callers that start from a string view pay this copy, while
    // differenceFromFile loads straight into padded storage.
    return simdjson::padded_string(text.data(), text.size());
}

std::string listedTwice(std::string_view path) {
    return "the path " + std::string(path) + " is listed twice";
}

// Compares while it reads, so the new map is never held whole. A path listed twice, whether found
// in the installed map or new, fails the comparison.
Result<FileMapDifference, std::string> differenceOf(const simdjson::padded_string_view& text,
                                                    const FileMapIndex& installed) {
    DifferenceBuilder builder(installed);
    auto header = readFileMap(text, [&](const EntryView& entry) -> Problem {
        if (!builder.add(entry.path, entry.md5, entry.ts, entry.size, entry.sha256)) return listedTwice(entry.path);
        return std::nullopt;
    });
    if (!header) return fail(header.error());
    // An absent or null "ts" becomes 0 in the result's missing map.
    return std::move(builder).finish(header->ts.value_or(0));
}

bool isLowerHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Writes the lower-case hexadecimal text of `count` bytes, two characters each, to `out`.
void writeHex(const unsigned char* bytes, std::size_t count, char* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < count; ++i) {
        // High nibble first: the byte 0xa5 becomes the text a5.
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
}

int hexDigit(char c) {
    // Meaningful only for the characters isLowerHex accepts; any other character gives a useless
    // value.
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

uint64_t pathHash(std::string_view path) {
    // Callers mask this hash with the table size minus one, so its low bits choose the first place
    // to probe.
    return std::hash<std::string_view>{}(path);
}

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (unsigned char character : text) {
        switch (character) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (character < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", character);
                    out += escaped;
                } else {
                    out += static_cast<char>(character);
                }
        }
    }
    out += '"';
}

// Quotes are left alone; the only caller here puts the text into element content.
std::string escapeXml(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char character : text) {
        switch (character) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            default: escaped += character;
        }
    }
    return escaped;
}

}  // namespace

// A map without "files" reads as empty through this; code that must tell the two cases apart looks
// at `files` itself.
const std::vector<FileMapEntry>& FileMap::entries() const {
    static const std::vector<FileMapEntry> kNone;
    return files ? *files : kNone;
}

Result<FileMap, std::string> parseFileMap(std::string_view text, DuplicatePaths duplicates) {
    std::vector<FileMapEntry> files;
    std::unordered_map<std::string, std::size_t> positions;
    auto header = readFileMap(padded(text), [&](const EntryView& entry) -> Problem {
        // positions maps each path to its place in files. When duplicates are not rejected, a
        // later entry replaces the earlier one in place: a, b, a gives files [a with the second
        // values, b].
        auto [position, inserted] = positions.emplace(entry.path, files.size());
        if (inserted) {
            files.push_back(
                {std::string(entry.path), std::string(entry.md5), entry.ts, entry.size, std::string(entry.sha256)});
            return std::nullopt;
        }
        if (duplicates == DuplicatePaths::reject) return listedTwice(entry.path);
        files[position->second] = {std::string(entry.path), std::string(entry.md5), entry.ts, entry.size,
                                   std::string(entry.sha256)};
        return std::nullopt;
    });
    if (!header) return fail(header.error());
    FileMap map;
    map.ts = header->ts;
    // Without "files" the result keeps files unset, so encodeFileMap leaves the member out again.
    if (header->hasFiles) map.files = std::move(files);
    return map;
}

std::string encodeFileMap(const FileMap& map) {
    std::string json;
    json.reserve(64 + map.entries().size() * 96);
    json += '{';
    // Members appear only when set, so a map with neither member encodes as {}.
    if (map.ts) json += "\"ts\":" + std::to_string(*map.ts);
    if (map.files) {
        if (map.ts) json += ',';
        json += "\"files\":[";
        bool first = true;
        for (const auto& entry : *map.files) {
            if (!first) json += ',';
            first = false;
            json += "{\"path\":";
            appendJsonString(json, entry.path);
            json += ",\"md5\":";
            appendJsonString(json, entry.md5);
            json += ",\"ts\":";
            json += std::to_string(entry.ts);
            json += ",\"size\":";
            json += std::to_string(entry.size);
            // sha256 is written only when it is not empty, which matches what parseFileMap reads
            // back as absent.
            if (!entry.sha256.empty()) {
                json += ",\"sha256\":";
                appendJsonString(json, entry.sha256);
            }
            json += '}';
        }
        json += ']';
    }
    json += '}';
    return json;
}

FileMapIndex::FileMapIndex(const FileMap& map) : m_stamp(map.ts), m_hasFiles(map.files.has_value()) {
    // The index keeps no sha256, so entries read back from it carry none.
    for (const auto& entry : map.entries()) add(entry.path, entry.md5, entry.ts, entry.size);
    finishBuilding();
}

Result<FileMapIndex, std::string> FileMapIndex::fromJson(std::string_view json) {
    FileMapIndex index;
    auto header = readFileMap(padded(json), [&](const EntryView& entry) -> Problem {
        // A path listed again overwrites the earlier slot's digest, ts and size instead of
        // failing. add returns false only at its 32-bit limits.
        if (!index.add(entry.path, entry.md5, entry.ts, entry.size)) return std::string("the file map is too large");
        return std::nullopt;
    });
    if (!header) return fail(header.error());
    index.m_stamp = header->ts;
    index.m_hasFiles = header->hasFiles;
    index.finishBuilding();
    return index;
}

bool FileMapIndex::add(std::string_view path, std::string_view md5, int64_t ts, int64_t size) {
    // Grows before the table would be more than two-thirds full. An empty table grows to 16
    // places. With 10 slots in 16 places, (10+1)*3 = 33 > 32, so the next add doubles the table to
    // 32.
    if ((m_slots.size() + 1) * 3 > m_table.size() * 2) growTable();
    // One probe finds either the path's slot or the free place for it.
    const std::size_t mask = m_table.size() - 1;
    std::size_t place = pathHash(path) & mask;
    // Linear probing. A zero marks a free place, which is why the table stores slot numbers plus
    // one.
    for (; m_table[place] != 0; place = (place + 1) & mask) {
        const uint32_t number = m_table[place];
        // A path already present is updated in place, and its text is not appended again.
        if (this->path(number - 1) == path) {
            Slot& slot = m_slots[number - 1];
            slot.ts = ts;
            slot.size = size;
            return storeMD5(slot, md5);
        }
    }
    // Offsets into m_text and slot numbers are 32-bit, so adding stops once the text would pass
    // UINT32_MAX or the slot count reaches UINT32_MAX / 2.
    if (m_text.size() + path.size() > UINT32_MAX || m_slots.size() >= UINT32_MAX / 2) return false;
    Slot slot;
    slot.pathOffset = static_cast<uint32_t>(m_text.size());
    slot.pathLength = static_cast<uint32_t>(path.size());
    m_text.append(path);
    if (!storeMD5(slot, md5)) return false;
    slot.ts = ts;
    slot.size = size;
    m_slots.push_back(slot);
    m_table[place] = static_cast<uint32_t>(m_slots.size());
    return true;
}

bool FileMapIndex::storeMD5(Slot& slot, std::string_view md5) {
    // Only exactly 32 lower-case hex characters are packed into 16 bytes, because writeHex
    // rebuilds exactly that text. Any other spelling, upper case or base64 for instance, is kept
    // verbatim in m_text.
    if (md5.size() == 32 && isLowerHex(md5)) {
        for (std::size_t i = 0; i < 16; ++i) {
            slot.md5[i] = static_cast<unsigned char>(hexDigit(md5[2 * i]) * 16 + hexDigit(md5[2 * i + 1]));
        }
        slot.binaryMD5 = 1;
        return true;
    }
    if (m_text.size() + md5.size() > UINT32_MAX) return false;
    const auto offset = static_cast<uint32_t>(m_text.size());
    const auto length = static_cast<uint32_t>(md5.size());
    m_text.append(md5);
    // The md5 bytes then hold the text's offset and length, four bytes each, and binaryMD5 tells
    // the two layouts apart.
    std::memcpy(slot.md5, &offset, sizeof offset);
    std::memcpy(slot.md5 + sizeof offset, &length, sizeof length);
    slot.binaryMD5 = 0;
    return true;
}

// Gives back the digest text as it was stored, whichever layout holds it.
std::string FileMapIndex::md5Text(const Slot& slot) const {
    if (slot.binaryMD5) {
        std::string hex(2 * sizeof slot.md5, '0');
        writeHex(slot.md5, sizeof slot.md5, hex.data());
        return hex;
    }
    uint32_t offset = 0;
    uint32_t length = 0;
    std::memcpy(&offset, slot.md5, sizeof offset);
    std::memcpy(&length, slot.md5 + sizeof offset, sizeof length);
    return m_text.substr(offset, length);
}

void FileMapIndex::growTable() {
    // The table starts at 16 places and then doubles, so its size stays a power of two and size
    // minus one works as a mask.
    m_table.assign(std::max<std::size_t>(16, m_table.size() * 2), 0);
    const std::size_t mask = m_table.size() - 1;
    // Places are recomputed from the paths because each place depends on the mask. Slot numbers
    // never change, so positions handed out earlier stay valid.
    for (std::size_t number = 0; number < m_slots.size(); ++number) {
        for (std::size_t place = pathHash(path(number)) & mask;; place = (place + 1) & mask) {
            if (m_table[place] == 0) {
                m_table[place] = static_cast<uint32_t>(number + 1);
                break;
            }
        }
    }
}

void FileMapIndex::finishBuilding() {
    // Held until the next install: no spare capacity.
    m_text.shrink_to_fit();
    m_slots.shrink_to_fit();
}

std::optional<std::size_t> FileMapIndex::find(std::string_view wanted) const {
    // An index that never held a path has no table; without this check the mask would become
    // SIZE_MAX and the probe would read outside the table.
    if (m_table.empty()) return std::nullopt;
    const std::size_t mask = m_table.size() - 1;
    // The loop ends because add keeps the table at most two-thirds full, so a free place is always
    // reached.
    for (std::size_t place = pathHash(wanted) & mask;; place = (place + 1) & mask) {
        const uint32_t number = m_table[place];
        if (number == 0) return std::nullopt;
        if (path(number - 1) == wanted) return number - 1;
    }
}

std::string_view FileMapIndex::path(std::size_t position) const {
    const Slot& slot = m_slots[position];
    return std::string_view(m_text).substr(slot.pathOffset, slot.pathLength);
}

bool FileMapIndex::hasMD5(std::size_t position, std::string_view md5) const {
    const Slot& slot = m_slots[position];
    // A digest kept as text must match exactly, case included.
    if (!slot.binaryMD5) return md5Text(slot) == md5;
    // A binary digest stands for its lower-case hexadecimal text, which is compared as it is.
    char hex[2 * sizeof slot.md5];
    // Any other length cannot match, and this check also keeps memcmp within `md5`.
    if (md5.size() != sizeof hex) return false;
    writeHex(slot.md5, sizeof slot.md5, hex);
    return std::memcmp(hex, md5.data(), sizeof hex) == 0;
}

FileMapEntry FileMapIndex::entry(std::size_t position) const {
    const Slot& slot = m_slots[position];
    // The sha256 is left empty because the index does not keep it.
    return {std::string(path(position)), md5Text(slot), slot.ts, slot.size};
}

// Entries come out in slot order, which is the order paths were first added; a path listed again
// keeps its first place.
FileMap FileMapIndex::map() const {
    FileMap map;
    map.ts = m_stamp;
    if (!m_hasFiles) return map;
    map.files.emplace();
    map.files->reserve(m_slots.size());
    for (std::size_t position = 0; position < m_slots.size(); ++position) map.files->push_back(entry(position));
    return map;
}

// m_kept holds one flag per installed slot. missing.files is set at once, so the result always
// lists files, even when none are missing.
DifferenceBuilder::DifferenceBuilder(const FileMapIndex& installed) : m_installed(installed), m_kept(installed.size()) {
    m_result.missing.files.emplace();
}

bool DifferenceBuilder::add(std::string_view path, std::string_view md5, int64_t ts, int64_t size,
                            std::string_view sha256) {
    // A new map mostly lists the paths in the installed map's order: the entry after the last one
    // found is tried before the table.
    std::optional<std::size_t> position;
    // Checking the next installed slot first makes a map in the same order cost no hash lookups.
    if (m_next < m_installed.size() && m_installed.path(m_next) == path) {
        position = m_next;
    } else {
        position = m_installed.find(path);
    }
    if (position) {
        // Set before the duplicate check, so the next guess follows this entry either way.
        m_next = *position + 1;
        // A path listed twice in the new map is refused here; difference ignores the refusal, so
        // the first entry stands.
        if (m_kept[*position]) return false;
        m_kept[*position] = true;
        ++m_keptCount;
        // Same digest, so there is nothing to fetch; ts and size are not compared.
        if (m_installed.hasMD5(*position, md5)) return true;
    } else if (!m_added.emplace(path).second) {
        return false;
    }
    // Example: installed a (md5 x) and b; the new map has a (md5 y) and c of size 5. Then a and c
    // are missing, missingSize is a's size plus 5, and pathsToDelete is [b].
    m_result.missing.files->push_back({std::string(path), std::string(md5), ts, size, std::string(sha256)});
    m_result.missingSize += size;
    return true;
}

FileMapDifference DifferenceBuilder::finish(int64_t stamp) && {
    m_result.missing.ts = stamp;
    // The scan is skipped when every installed path was listed again.
    if (m_keptCount < m_installed.size()) {
        for (std::size_t position = 0; position < m_installed.size(); ++position) {
            if (!m_kept[position]) m_result.pathsToDelete.emplace_back(m_installed.path(position));
        }
        // Deletions come out sorted by path text, not in installed order.
        std::sort(m_result.pathsToDelete.begin(), m_result.pathsToDelete.end());
    }
    return std::move(m_result);
}

FileMapDifference difference(const FileMap& newMap, const FileMapIndex& installed) {
    DifferenceBuilder builder(installed);
    // A map with a path twice has been refused when it was read; here the first entry stands.
    for (const auto& entry : newMap.entries()) builder.add(entry);
    return std::move(builder).finish(newMap.stampOrZero());
}

Result<FileMapDifference, std::string> differenceFrom(std::string_view newMapJson, const FileMapIndex& installed) {
    return differenceOf(padded(newMapJson), installed);
}

Result<FileMapDifference, std::string> differenceFromFile(const std::filesystem::path& newMap,
                                                          const FileMapIndex& installed) {
    simdjson::padded_string text;
    // The file is loaded straight into padded storage, so it is not copied again.
    if (auto error = simdjson::padded_string::load(newMap.string()).get(text)) {
        return fail("the file map " + newMap.string() + " cannot be read: " + simdjson::error_message(error));
    }
    return differenceOf(text, installed);
}

std::string encodeStringArrayPropertyList(const std::vector<std::string>& strings) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    // An empty list is written as <array/>, which parseStringArrayPropertyList reads back as no
    // strings.
    if (strings.empty()) {
        xml += "<array/>\n";
    } else {
        xml += "<array>\n";
        for (const auto& text : strings) xml += "\t<string>" + escapeXml(text) + "</string>\n";
        xml += "</array>\n";
    }
    xml += "</plist>\n";
    return xml;
}

Result<std::vector<std::string>, std::string> parseStringArrayPropertyList(std::string_view xml) {
    struct State {
        std::vector<std::string> strings;
        std::vector<std::string> elements;
        std::string text;
        bool sawArray = false;
        std::string problem;
    } state;
    GMarkupParser parser{};
    parser.start_element = [](GMarkupParseContext*, const char* name, const char**, const char**, gpointer data,
                              GError**) {
        auto& state = *static_cast<State*>(data);
        const std::string element = name;
        const std::string parent = state.elements.empty() ? "" : state.elements.back();
        // array is accepted only directly under plist, string only directly under array, and plist
        // only at the root.
        if (element == "array" && parent == "plist") {
            state.sawArray = true;
        } else if (element == "string" && parent == "array") {
            // The text is reset at each string start, so every string collects only its own
            // content.
            state.text.clear();
        } else if (element != "plist" || !parent.empty()) {
            state.problem = "unexpected element " + element;
        }
        state.elements.push_back(element);
    };
    parser.end_element = [](GMarkupParseContext*, const char* name, gpointer data, GError**) {
        auto& state = *static_cast<State*>(data);
        if (std::string_view(name) == "string") state.strings.push_back(state.text);
        state.elements.pop_back();
    };
    parser.text = [](GMarkupParseContext*, const char* text, gsize length, gpointer data, GError**) {
        auto& state = *static_cast<State*>(data);
        // GMarkup passes text with entities already decoded, so &amp; arrives as &. Text may come
        // in several pieces, which are appended.
        if (!state.elements.empty() && state.elements.back() == "string") state.text.append(text, length);
    };
    // The document type declaration is passed through untouched.
    const CPtr<GMarkupParseContext, g_markup_parse_context_free> context(
        g_markup_parse_context_new(&parser, GMarkupParseFlags(0), &state, nullptr));
    GErrorHolder error;
    const bool parsed =
        g_markup_parse_context_parse(context.get(), xml.data(), static_cast<gssize>(xml.size()), error.out()) &&
        g_markup_parse_context_end_parse(context.get(), error.out());
    // Errors from the markup itself, such as a mismatched closing tag, end up here before any
    // structure checks.
    if (!parsed) return fail(std::string(error ? error.message() : "unreadable property list"));
    if (!state.problem.empty()) return fail(state.problem);
    // A bare <plist/> or a plist with no array fails here.
    if (!state.sawArray) return fail(std::string("the property list holds no array"));
    return state.strings;
}

bool md5Matches(std::string_view expected, std::string_view digest) {
    std::string hex(2 * digest.size(), '0');
    writeHex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size(), hex.data());
    // A hex `expected` is compared without regard to case; only the digest's own hex is lower
    // case.
    if (expected.size() == hex.size()) {
        return std::equal(expected.begin(), expected.end(), hex.begin(),
                          [](char a, char b) { return g_ascii_tolower(a) == b; });
    }
    // Any other length is taken as base64 and must equal the exact encoding; a 16-byte digest
    // gives 24 characters ending in ==.
    return expected == base64Encode(digest);
}

std::optional<std::string> md5Digest(std::string_view expected) {
    std::string digest;
    // 32 characters are read as hex in either case, two per byte, and any character that is not a
    // hex digit gives none.
    if (expected.size() == 32) {
        for (size_t i = 0; i < expected.size(); i += 2) {
            const int high = g_ascii_xdigit_value(expected[i]);
            const int low = g_ascii_xdigit_value(expected[i + 1]);
            if (high < 0 || low < 0) return std::nullopt;
            digest += static_cast<char>(high * 16 + low);
        }
        return digest;
    }
    // Base64 counts only in its one canonical spelling, as md5Matches compares it.
    if (expected.size() != 24) return std::nullopt;
    const std::string text(expected);
    gsize length = 0;
    guchar* decoded = g_base64_decode(text.c_str(), &length);
    digest.assign(reinterpret_cast<const char*>(decoded), length);
    g_free(decoded);
    // Re-encoding rejects any text that g_base64_decode accepted leniently, and the length check
    // rejects input that does not decode to 16 bytes.
    if (digest.size() != 16 || base64Encode(digest) != expected) return std::nullopt;
    return digest;
}

}  // namespace pp
