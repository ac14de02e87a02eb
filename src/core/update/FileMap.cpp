#include "core/update/FileMap.h"

#include "base/Text.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace pp {
namespace {

Result<FileMapEntry, std::string> parseEntry(const nlohmann::json& json) {
    if (!json.is_object()) return fail(std::string("a file entry is not an object"));
    auto path = json.find("path");
    auto md5 = json.find("md5");
    auto ts = json.find("ts");
    auto size = json.find("size");
    if (path == json.end() || !path->is_string()) return fail(std::string("a file entry has no \"path\" text"));
    if (md5 == json.end() || !md5->is_string()) return fail("no \"md5\" text for " + path->get<std::string>());
    if (ts == json.end() || !ts->is_number_integer()) return fail("no integer \"ts\" for " + path->get<std::string>());
    if (size == json.end() || !size->is_number_integer()) {
        return fail("no integer \"size\" for " + path->get<std::string>());
    }
    return FileMapEntry{path->get<std::string>(), md5->get<std::string>(), ts->get<int64_t>(), size->get<int64_t>()};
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
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return fail(std::string("the file map is not a JSON object"));
    FileMap map;
    if (auto ts = json.find("ts"); ts != json.end()) {
        if (!ts->is_number_integer()) return fail(std::string("\"ts\" is not an integer"));
        map.ts = ts->get<int64_t>();
    }
    auto files = json.find("files");
    if (files == json.end()) return map;
    if (!files->is_array()) return fail(std::string("\"files\" is not an array"));
    std::vector<FileMapEntry> entries;
    entries.reserve(files->size());
    std::unordered_map<std::string, std::size_t> positions;
    positions.reserve(files->size());
    for (const auto& item : *files) {
        auto entry = parseEntry(item);
        if (!entry) return fail(entry.error());
        auto [position, inserted] = positions.emplace(entry->path, entries.size());
        if (!inserted) {
            if (duplicates == DuplicatePaths::reject) return fail("the path " + entry->path + " is listed twice");
            entries[position->second] = std::move(entry.value());
            continue;
        }
        entries.push_back(std::move(entry.value()));
    }
    map.files = std::move(entries);
    return map;
}

std::string encodeFileMap(const FileMap& map) {
    nlohmann::json json = nlohmann::json::object();
    if (map.ts) json["ts"] = *map.ts;
    if (map.files) {
        nlohmann::json files = nlohmann::json::array();
        for (const auto& entry : *map.files) {
            files.push_back({{"path", entry.path}, {"md5", entry.md5}, {"ts", entry.ts}, {"size", entry.size}});
        }
        json["files"] = std::move(files);
    }
    return json.dump();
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
