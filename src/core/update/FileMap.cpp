#include "core/update/FileMap.h"

#include "base/GObjectPtr.h"
#include "base/Text.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

namespace pp {
namespace {

// Reads a file map straight from the parser's events: no document tree is built, and each entry
// is handed to `accept` as soon as it is complete. The entry's strings are copied into buffers
// that are reused, so reading an entry allocates nothing unless the subclass keeps it.
class FileMapReader : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<int64_t> ts;
    bool hasFiles = false;
    std::string problem;

    bool null() override { return scalar(Kind::null); }
    bool boolean(bool) override { return scalar(Kind::other); }
    bool number_integer(number_integer_t value) override { return integer(value); }
    bool number_unsigned(number_unsigned_t value) override {
        if (value > static_cast<number_unsigned_t>(INT64_MAX)) return scalar(Kind::other);
        return integer(static_cast<int64_t>(value));
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
    bool string(string_t& value) override {
        if (inEntry()) {
            const auto& key = m_keys[2];
            if (key == "path") {
                m_entry.path.assign(value);
                m_seen |= kPath;
                return true;
            }
            if (key == "md5") {
                m_entry.md5.assign(value);
                m_seen |= kMd5;
                return true;
            }
        }
        return scalar(Kind::other);
    }
    bool binary(binary_t&) override { return scalar(Kind::other); }

    bool start_object(std::size_t) override {
        if (m_stack.empty()) {
            m_stack.push_back('o');
            m_keys.emplace_back();
            return true;
        }
        if (inFiles()) {
            m_seen = 0;
        } else if (!checkContainer()) {
            return false;
        }
        m_stack.push_back('o');
        m_keys.emplace_back();
        return true;
    }
    bool end_object() override {
        const bool entryEnds = inEntry();
        m_stack.pop_back();
        m_keys.pop_back();
        if (entryEnds) return finishEntry();
        return true;
    }
    bool start_array(std::size_t) override {
        if (m_stack.empty()) return fail("the file map is not a JSON object");
        if (m_stack.size() == 1 && m_keys[0] == "files") {
            hasFiles = true;
        } else if (inFiles() || !checkContainer()) {
            return fail(inFiles() ? "a file entry is not an object" : problem);
        }
        m_stack.push_back('a');
        m_keys.emplace_back();
        return true;
    }
    bool end_array() override {
        m_stack.pop_back();
        m_keys.pop_back();
        return true;
    }
    bool key(string_t& value) override {
        m_keys.back().assign(value);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        return fail(std::string("the file map is not valid JSON: ") + error.what());
    }

    // Reads `text`; false when it is not a file map (`problem` says why).
    bool read(std::string_view text) {
        const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), this);
        if (!parsed && problem.empty()) problem = "the file map is not a JSON object";
        return parsed && problem.empty();
    }

protected:
    // A complete entry of "files", in the order of the map; false (after `fail`) stops reading.
    virtual bool accept(const FileMapEntry& entry) = 0;

    bool fail(std::string text) {
        if (problem.empty()) problem = std::move(text);
        return false;
    }

private:
    enum class Kind { null, other };
    static constexpr unsigned kPath = 1, kMd5 = 2, kTs = 4, kSize = 8;

    bool inFiles() const { return m_stack.size() == 2 && m_stack[1] == 'a' && m_keys[0] == "files"; }
    bool inEntry() const { return m_stack.size() == 3 && m_stack[1] == 'a' && m_keys[0] == "files"; }

    // A scalar where no scalar of that kind belongs is an error; anywhere else it is ignored.
    bool scalar(Kind kind) {
        if (m_stack.empty()) return fail("the file map is not a JSON object");
        if (m_stack.size() == 1) {
            const auto& key = m_keys[0];
            if (key == "files" && kind != Kind::null) return fail("\"files\" is not an array");
            if (key == "ts" && kind != Kind::null) return fail("\"ts\" is not an integer");
            return true;
        }
        if (inFiles()) return fail("a file entry is not an object");
        if (inEntry()) {
            const auto& key = m_keys[2];
            if (key == "path" || key == "md5") return fail("\"" + key + "\" of a file entry is not text");
            if (key == "ts" || key == "size") return fail("\"" + key + "\" of a file entry is not an integer");
        }
        return true;
    }

    // A nested container under one of the known keys is an error.
    bool checkContainer() {
        if (m_stack.size() == 1 && m_keys[0] == "ts") return fail("\"ts\" is not an integer");
        if (m_stack.size() == 1 && m_keys[0] == "files") return fail("\"files\" is not an array");
        if (inEntry()) {
            const auto& key = m_keys[2];
            if (key == "path" || key == "md5" || key == "ts" || key == "size") {
                return fail("\"" + key + "\" of a file entry has the wrong type");
            }
        }
        return true;
    }

    bool integer(int64_t value) {
        if (m_stack.size() == 1 && m_keys[0] == "ts") {
            ts = value;
            return true;
        }
        if (inEntry()) {
            const auto& key = m_keys[2];
            if (key == "ts") {
                m_entry.ts = value;
                m_seen |= kTs;
                return true;
            }
            if (key == "size") {
                m_entry.size = value;
                m_seen |= kSize;
                return true;
            }
        }
        return scalar(Kind::other);
    }

    bool finishEntry() {
        if ((m_seen & kPath) == 0) return fail("a file entry has no \"path\"");
        if (m_seen != (kPath | kMd5 | kTs | kSize)) return fail("the file entry " + m_entry.path + " is incomplete");
        return accept(m_entry);
    }

    std::vector<char> m_stack;
    std::vector<std::string> m_keys;
    FileMapEntry m_entry;
    unsigned m_seen = 0;
};

std::string listedTwice(std::string_view path) {
    return "the path " + std::string(path) + " is listed twice";
}

// Keeps every entry: the whole map.
class FileMapCollector : public FileMapReader {
public:
    std::vector<FileMapEntry> files;

protected:
    bool accept(const FileMapEntry& entry) override {
        files.push_back(entry);
        return true;
    }
};

// Keeps only what differs from the installed map.
class DifferenceReader : public FileMapReader {
public:
    explicit DifferenceReader(const FileMapIndex& installed) : builder(installed) {}
    DifferenceBuilder builder;

protected:
    bool accept(const FileMapEntry& entry) override {
        if (!builder.add(entry)) return fail(listedTwice(entry.path));
        return true;
    }
};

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

const std::vector<FileMapEntry>& FileMap::entries() const {
    static const std::vector<FileMapEntry> kNone;
    return files ? *files : kNone;
}

Result<FileMap, std::string> parseFileMap(std::string_view text, DuplicatePaths duplicates) {
    FileMapCollector reader;
    if (!reader.read(text)) return fail(std::move(reader.problem));
    FileMap map;
    map.ts = reader.ts;
    if (!reader.hasFiles) return map;

    // A path listed again: refused, or the later entry takes the place of the earlier one.
    auto& files = reader.files;
    std::unordered_map<std::string_view, std::size_t> positions;
    positions.reserve(files.size());
    std::vector<bool> replaced(files.size());
    bool anyReplaced = false;
    for (std::size_t index = 0; index < files.size(); ++index) {
        auto [position, inserted] = positions.emplace(files[index].path, index);
        if (inserted) continue;
        if (duplicates == DuplicatePaths::reject) return fail(listedTwice(files[index].path));
        // Swapped, not moved: the text the key views stays alive and still reads this path.
        std::swap(files[position->second], files[index]);
        replaced[index] = true;
        anyReplaced = true;
    }
    if (anyReplaced) {
        std::size_t kept = 0;
        for (std::size_t index = 0; index < files.size(); ++index) {
            if (replaced[index]) continue;
            if (kept != index) files[kept] = std::move(files[index]);
            ++kept;
        }
        files.resize(kept);
    }
    map.files = std::move(files);
    return map;
}

std::string encodeFileMap(const FileMap& map) {
    std::string json;
    json.reserve(64 + map.entries().size() * 96);
    json += '{';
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
            json += '}';
        }
        json += ']';
    }
    json += '}';
    return json;
}

FileMapIndex::FileMapIndex(FileMap map) : m_map(std::move(map)) {
    m_positions.reserve(m_map.entries().size());
    const auto& entries = m_map.entries();
    for (std::size_t index = 0; index < entries.size(); ++index) m_positions[entries[index].path] = index;
}

std::optional<std::size_t> FileMapIndex::find(std::string_view path) const {
    auto found = m_positions.find(path);
    if (found == m_positions.end()) return std::nullopt;
    return found->second;
}

DifferenceBuilder::DifferenceBuilder(const FileMapIndex& installed)
    : m_installed(installed), m_kept(installed.map().entries().size()) {
    m_result.missing.files.emplace();
}

bool DifferenceBuilder::add(const FileMapEntry& entry) {
    if (auto position = m_installed.find(entry.path)) {
        if (m_kept[*position]) return false;
        m_kept[*position] = true;
        ++m_keptCount;
        if (m_installed.map().entries()[*position].md5 == entry.md5) return true;
    } else if (!m_added.insert(entry.path).second) {
        return false;
    }
    m_result.missing.files->push_back(entry);
    m_result.missingSize += entry.size;
    return true;
}

FileMapDifference DifferenceBuilder::finish(int64_t stamp) && {
    m_result.missing.ts = stamp;
    const auto& installed = m_installed.map().entries();
    if (m_keptCount < installed.size()) {
        for (std::size_t index = 0; index < installed.size(); ++index) {
            // Of a path listed twice, only the entry that stands counts.
            if (!m_kept[index] && m_installed.find(installed[index].path) == index) {
                m_result.pathsToDelete.push_back(installed[index].path);
            }
        }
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
    DifferenceReader reader(installed);
    if (!reader.read(newMapJson)) return fail(std::move(reader.problem));
    return std::move(reader.builder).finish(reader.ts.value_or(0));
}

std::string encodeStringArrayPropertyList(const std::vector<std::string>& strings) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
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
        if (element == "array" && parent == "plist") {
            state.sawArray = true;
        } else if (element == "string" && parent == "array") {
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
        if (!state.elements.empty() && state.elements.back() == "string") state.text.append(text, length);
    };
    // The document type declaration is passed through untouched.
    const CPtr<GMarkupParseContext, g_markup_parse_context_free> context(
        g_markup_parse_context_new(&parser, GMarkupParseFlags(0), &state, nullptr));
    GErrorHolder error;
    const bool parsed =
        g_markup_parse_context_parse(context.get(), xml.data(), static_cast<gssize>(xml.size()), error.out()) &&
        g_markup_parse_context_end_parse(context.get(), error.out());
    if (!parsed) return fail(std::string(error ? error.message() : "unreadable property list"));
    if (!state.problem.empty()) return fail(state.problem);
    if (!state.sawArray) return fail(std::string("the property list holds no array"));
    return state.strings;
}

bool md5Matches(std::string_view expected, std::string_view digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char byte : digest) {
        hex += kDigits[static_cast<unsigned char>(byte) >> 4];
        hex += kDigits[static_cast<unsigned char>(byte) & 15];
    }
    if (expected.size() == hex.size()) {
        return std::equal(expected.begin(), expected.end(), hex.begin(),
                          [](char a, char b) { return g_ascii_tolower(a) == b; });
    }
    return expected == base64Encode(digest);
}

std::optional<std::string> md5Digest(std::string_view expected) {
    std::string digest;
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
    if (digest.size() != 16 || base64Encode(digest) != expected) return std::nullopt;
    return digest;
}

}  // namespace pp
