/*
 * Parses an RSS update feed into `AppcastItem` records. `parseAppcast` rejects empty, oversized or
 * malformed input, then walks rss → channel → item elements. `readItem` collects each item's
 * versions, title, release notes and first enclosure. An item missing a download URL, a signature,
 * a positive length or any version is dropped. `plainTextOfHTML` turns the description's HTML into
 * plain text.
 */
#include "core/selfupdate/Appcast.h"

#include "base/XmlPtr.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cstring>
#include <memory>

namespace pp {
namespace {

constexpr const char* kSparkleNamespace = "http://www.andymatuschak.org/xml-namespaces/sparkle";

// Non-element nodes never match, so any child can be passed in.
bool hasName(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

bool inSparkleNamespace(const xmlNode* node) {
    return node->ns && node->ns->href &&
           std::strcmp(reinterpret_cast<const char*>(node->ns->href), kSparkleNamespace) == 0;
}

// Includes the text of all descendants. Only space, tab, CR and LF are trimmed at both ends: "
// 1.2\n" gives "1.2", and all-whitespace text gives "".
std::string contentOf(const xmlNode* node) {
    XmlCharPtr content(xmlNodeGetContent(node));
    if (!content) return {};
    std::string text(reinterpret_cast<const char*>(content.get()));
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// With a namespace URI, only the attribute in that namespace matches; without one, only an
// unqualified attribute does. A missing attribute gives "".
std::string attribute(const xmlNode* node, const char* name, const char* namespaceURI) {
    XmlCharPtr value(namespaceURI ? xmlGetNsProp(node, reinterpret_cast<const xmlChar*>(name),
                                                 reinterpret_cast<const xmlChar*>(namespaceURI))
                                  : xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name)));
    return value ? std::string(reinterpret_cast<const char*>(value.get())) : std::string();
}

// Only a whole string of decimal digits above zero is accepted: "1024" gives 1024, while "", "0",
// "12 ", "-5" and overflowing values give none.
std::optional<uint64_t> parseLength(const std::string& text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

std::optional<AppcastItem> readItem(const xmlNode* itemNode) {
    AppcastItem item;
    bool hasEnclosure = false;
    for (const xmlNode* child = itemNode->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        // Elements in this namespace other than the three listed are skipped. The `continue` keeps
        // them from matching the unqualified names below.
        if (inSparkleNamespace(child)) {
            if (hasName(child, "version"))
                item.version = contentOf(child);
            else if (hasName(child, "shortVersionString"))
                item.shortVersion = contentOf(child);
            else if (hasName(child, "releaseNotesLink"))
                item.releaseNotesURL = contentOf(child);
            continue;
        }
        // Elements in any other namespace, including a default one the feed declares, are ignored.
        if (child->ns) continue;
        if (hasName(child, "title")) {
            item.title = contentOf(child);
        } else if (hasName(child, "description")) {
            item.releaseNotes = plainTextOfHTML(contentOf(child));
        } else if (hasName(child, "enclosure") && !hasEnclosure) {
            hasEnclosure = true;
            item.enclosureURL = attribute(child, "url", nullptr);
            item.edSignature = attribute(child, "edSignature", kSparkleNamespace);
            const auto length = parseLength(attribute(child, "length", nullptr));
            // A missing or malformed length rejects the whole item, not just the enclosure.
            if (!length) return std::nullopt;
            item.enclosureLength = *length;
            // Versions on the enclosure take precedence, as older feeds only carry them there.
            if (auto version = attribute(child, "version", kSparkleNamespace); !version.empty()) {
                item.version = version;
            }
            if (auto shortVersion = attribute(child, "shortVersionString", kSparkleNamespace); !shortVersion.empty()) {
                item.shortVersion = shortVersion;
            }
        }
    }
    // An incomplete item is dropped silently rather than reported as an error.
    if (!hasEnclosure || item.enclosureURL.empty() || item.edSignature.empty()) return std::nullopt;
    if (item.version.empty() && item.shortVersion.empty()) return std::nullopt;
    return item;
}

}  // namespace

std::string_view describe(AppcastError error) {
    switch (error) {
        case AppcastError::notXML: return "the feed is not well-formed XML";
        case AppcastError::notAppcast: return "the feed is not an RSS document";
    }
    // Reached only for values outside the enum's listed cases.
    return "unknown";
}

Result<std::vector<AppcastItem>, AppcastError> parseAppcast(std::string_view xml) {
    // Empty input and input above `kMaximumAppcastSize` are both reported as `notXML` before any
    // parsing.
    if (xml.empty() || xml.size() > kMaximumAppcastSize) return fail(AppcastError::notXML);
    // No XML_PARSE_NOENT and no DTD loading: entities stay unexpanded and nothing is fetched.
    XmlDocumentPtr document(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // With errors and warnings suppressed, a parse failure shows only as a null document.
    if (!document) return fail(AppcastError::notXML);
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if (!root || !hasName(root, "rss")) return fail(AppcastError::notAppcast);
    std::vector<AppcastItem> items;
    for (const xmlNode* channel = root->children; channel; channel = channel->next) {
        if (!hasName(channel, "channel")) continue;
        for (const xmlNode* node = channel->children; node; node = node->next) {
            // A bad item drops only itself, so a feed without valid items yields an empty list,
            // not an error.
            if (!hasName(node, "item") || node->ns) continue;
            if (auto item = readItem(node)) items.push_back(std::move(*item));
        }
    }
    return items;
}

std::string plainTextOfHTML(std::string_view html) {
    if (html.empty()) return {};
    // The wrapper gives the fragment one root, whose content then gathers all of its text.
    const std::string wrapped = "<html><body>" + std::string(html) + "</body></html>";
    XmlDocumentPtr document(htmlReadMemory(wrapped.data(), static_cast<int>(wrapped.size()), nullptr, "UTF-8",
                                           HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING));
    // When parsing fails, the input is returned unchanged. Otherwise tags are removed and entities
    // decoded: "<p>Fixes &amp; more</p>" gives "Fixes & more".
    if (!document) return std::string(html);
    const xmlNode* root = xmlDocGetRootElement(document.get());
    return root ? contentOf(root) : std::string();
}

}  // namespace pp
