#include "core/update/FileMap.h"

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

// Reads a file map straight from the parser's events: no document tree is built, which keeps
// maps of tens of thousands of entries cheap.
class FileMapReader : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit FileMapReader(DuplicatePaths duplicates) : m_duplicates(duplicates) {}

    FileMap map;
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
                m_entry.path = std::move(value);
                m_seen |= kPath;
                return true;
            }
            if (key == "md5") {
                m_entry.md5 = std::move(value);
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
            m_entry = {};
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
            m_files.emplace();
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
        if (m_stack.size() == 1 && m_keys[0] == "files" && m_files) map.files = std::move(*m_files);
        return true;
    }
    bool key(string_t& value) override {
        m_keys.back() = std::move(value);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        return fail(std::string("the file map is not valid JSON: ") + error.what());
    }

private:
    enum class Kind { null, other };
    static constexpr unsigned kPath = 1, kMd5 = 2, kTs = 4, kSize = 8;

    bool inFiles() const { return m_stack.size() == 2 && m_stack[1] == 'a' && m_keys[0] == "files"; }
    bool inEntry() const { return m_stack.size() == 3 && m_stack[1] == 'a' && m_keys[0] == "files"; }

    bool fail(std::string text) {
        if (problem.empty()) problem = std::move(text);
        return false;
    }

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
            map.ts = value;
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
        auto [position, inserted] = m_positions.emplace(m_entry.path, m_files->size());
        if (!inserted) {
            if (m_duplicates == DuplicatePaths::reject) return fail("the path " + m_entry.path + " is listed twice");
            (*m_files)[position->second] = std::move(m_entry);
            return true;
        }
        m_files->push_back(std::move(m_entry));
        return true;
    }

    DuplicatePaths m_duplicates;
    std::vector<char> m_stack;
    std::vector<std::string> m_keys;
    std::optional<std::vector<FileMapEntry>> m_files;
    std::unordered_map<std::string, std::size_t> m_positions;
    FileMapEntry m_entry;
    unsigned m_seen = 0;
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
    FileMapReader reader(duplicates);
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    if (!parsed || !reader.problem.empty()) {
        return fail(reader.problem.empty() ? std::string("the file map is not a JSON object") : reader.problem);
    }
    return std::move(reader.map);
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

FileMapDifference difference(const FileMap& newMap, const FileMap& installedMap) {
    std::unordered_map<std::string_view, const FileMapEntry*> installed;
    installed.reserve(installedMap.entries().size());
    for (const auto& entry : installedMap.entries()) installed[entry.path] = &entry;

    FileMapDifference result;
    result.missing.ts = newMap.stampOrZero();
    result.missing.files.emplace();
    std::unordered_set<std::string_view> kept;
    kept.reserve(newMap.entries().size());
    for (const auto& entry : newMap.entries()) {
        auto found = installed.find(entry.path);
        if (found != installed.end()) {
            kept.insert(entry.path);
            if (found->second->md5 == entry.md5) continue;
        }
        result.missing.files->push_back(entry);
        result.missingSize += entry.size;
    }
    for (const auto& entry : installedMap.entries()) {
        if (!kept.count(entry.path)) result.pathsToDelete.push_back(entry.path);
    }
    std::sort(result.pathsToDelete.begin(), result.pathsToDelete.end());
    result.pathsToDelete.erase(std::unique(result.pathsToDelete.begin(), result.pathsToDelete.end()),
                               result.pathsToDelete.end());
    return result;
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
    GMarkupParseContext* context = g_markup_parse_context_new(&parser, GMarkupParseFlags(0), &state, nullptr);
    GError* error = nullptr;
    bool parsed = g_markup_parse_context_parse(context, xml.data(), static_cast<gssize>(xml.size()), &error) &&
                  g_markup_parse_context_end_parse(context, &error);
    g_markup_parse_context_free(context);
    if (!parsed) {
        std::string message = error ? error->message : "unreadable property list";
        if (error) g_error_free(error);
        return fail(message);
    }
    if (!state.problem.empty()) return fail(state.problem);
    if (!state.sawArray) return fail(std::string("the property list holds no array"));
    return state.strings;
}

bool md5Matches(std::string_view digest, std::string_view bytes) {
    const std::string hex = hashedKey(bytes);
    if (digest.size() == hex.size()) {
        return std::equal(digest.begin(), digest.end(), hex.begin(),
                          [](char a, char b) { return g_ascii_tolower(a) == b; });
    }
    return digest == md5Base64(bytes);
}

}  // namespace pp
