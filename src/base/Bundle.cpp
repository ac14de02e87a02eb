/*
 * Reads an application bundle's directory: `checkInfo` validates Info.json strictly and reports
 * what is wrong, while the constructor and the readers are lenient and turn a missing, unreadable
 * or malformed file into an empty JSON object so that lookups simply miss. Info.json and both
 * string tables are loaded once at construction, and `localized` consults the requested language,
 * then English, then the key itself. Resources and "sync/branding.json" are looked up on disk at
 * each call, so `brandingValue` reflects the file as it is when asked.
 */
#include "base/Bundle.h"

#include "base/FileRead.h"

namespace pp {

namespace {

// Parsing without exceptions yields a discarded value on bad JSON, which is no object, so every
// failure becomes the empty object.
nlohmann::json readJsonObject(const std::filesystem::path& path) {
    auto text = readFile(path);
    if (!text) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

}  // namespace

// Unlike the constructor, this parses with exceptions to name the cause, and checks in order:
// readable, valid JSON, an object, a string identifier, an identifier usable as one folder name.
Result<void, std::string> Bundle::checkInfo(const std::filesystem::path& root) {
    const auto path = root / "Info.json";
    const std::string name = "The bundle's " + path.string();
    auto text = readFile(path);
    if (!text) return fail(name + " cannot be read");
    nlohmann::json info;
    try {
        info = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& error) {
        // "[json.exception.parse_error.101] parse error at ..." without the library's tag.
        std::string message = error.what();
        if (const auto end = message.find("] "); message.rfind("[json.", 0) == 0 && end != std::string::npos) {
            message.erase(0, end + 2);
        }
        return fail(name + " is not valid JSON: " + message);
    }
    if (!info.is_object()) return fail(name + " is not a JSON object");
    const auto identifier = info.find("CFBundleIdentifier");
    if (identifier == info.end() || !identifier->is_string()) return fail(name + " has no CFBundleIdentifier");
    const auto& id = identifier->get_ref<const std::string&>();
    // The identifier becomes one folder name: empty, "." and ".." name no folder of their own, a
    // slash would nest folders, and a NUL would end the path early.
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
        id.find('\0') != std::string::npos) {
        return fail(name + " has an unusable CFBundleIdentifier \"" + id + "\"");
    }
    return {};
}

Bundle::Bundle(std::filesystem::path root, std::string language) : m_root(std::move(root)) {
    m_info = readJsonObject(m_root / "Info.json");
    m_fallbackStrings = readJsonObject(m_root / "strings" / "en.json");
    // Language "en" shares the fallback table without reading it twice; a language without a file
    // reads as an empty table, so every key falls back to English.
    m_strings = language == "en" ? m_fallbackStrings : readJsonObject(m_root / "strings" / (language + ".json"));
}

std::string Bundle::infoValue(const std::string& key) const {
    auto it = m_info.find(key);
    // A number such as "CFBundleVersion": 12 reads as the empty text, not "12".
    if (it == m_info.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::optional<std::filesystem::path> Bundle::resourcePath(const std::string& name, const std::string& extension,
                                                          const std::string& subdirectory) const {
    std::filesystem::path path = m_root;
    if (!subdirectory.empty()) path /= subdirectory;
    // Example: ("branding", "json", "sync") gives "<root>/sync/branding.json"; an empty extension
    // uses `name` unchanged.
    path /= extension.empty() ? name : name + "." + extension;
    std::error_code error;
    // A directory, a missing path or a failed status check all count as absent.
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return path;
}

std::optional<std::string> Bundle::readResource(const std::string& name, const std::string& extension,
                                                const std::string& subdirectory) const {
    auto path = resourcePath(name, extension, subdirectory);
    if (!path) return std::nullopt;
    return readFile(*path);
}

std::string Bundle::localized(const std::string& key) const {
    std::string text = key;
    if (auto it = m_strings.find(key); it != m_strings.end() && it->is_string()) {
        text = it->get<std::string>();
    } else if (auto fallback = m_fallbackStrings.find(key);
               fallback != m_fallbackStrings.end() && fallback->is_string()) {
        text = fallback->get<std::string>();
    }
    // Only the first "%@" is replaced: "Quit %@" with CFBundleName "Notes" gives "Quit Notes"; a
    // second "%@" stays literal.
    if (auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, name());
    return text;
}

std::optional<std::string> Bundle::brandingValue(const std::string& keyPath) const {
    // The file is read and parsed anew at each call; nothing is cached.
    auto text = readResource("branding", "json", "sync");
    if (!text) return std::nullopt;
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const nlohmann::json* node = &json;
    size_t start = 0;
    // Walks one member per dotted segment: "colors.accent" looks up "colors", then "accent" inside
    // it. An empty path or a trailing dot looks up the member named by the empty text.
    while (start <= keyPath.size()) {
        const size_t dot = keyPath.find('.', start);
        const std::string member = keyPath.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!node->is_object()) return std::nullopt;
        auto it = node->find(member);
        if (it == node->end()) return std::nullopt;
        node = &*it;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // Only a string leaf counts; a number, object or array at the path gives none.
    if (!node->is_string()) return std::nullopt;
    return node->get<std::string>();
}

}  // namespace pp
