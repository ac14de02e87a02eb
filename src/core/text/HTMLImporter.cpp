/*
 * Turns HTML into StyledText. The bytes are first made valid UTF-8, then parsed by libxml2's
 * forgiving HTML parser, and Importer walks the tree depth first. Each element copies the style it
 * inherits, applies its presentational attributes and then its inline CSS declarations, and hands
 * that copy to its children, so a change reaches only its descendants. Block elements close the
 * open paragraph before and after their content and push their paragraph style for the text inside
 * them. Outside pre, whitespace is collapsed as a browser does, and br becomes a line separator.
 */
#include "core/text/HTMLImporter.h"

#include "base/GObjectPtr.h"
#include "base/XmlPtr.h"

#include <glib.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pp {
namespace {

constexpr double kDefaultFontSize = 16;  // CSS "medium".
// A br becomes U+2028, so a break inside a paragraph stays distinct from the line feed that ends
// one; it takes three bytes in UTF-8.
constexpr std::string_view kLineSeparator = "\u2028";
// The children of an element at this depth are not walked, so deeper content is dropped instead of
// recursing without bound.
constexpr int kMaximumDepth = 200;

// Folds case byte by byte; the cast keeps bytes above 127 from reaching std::tolower as negative
// values.
std::string lowercase(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Trims CSS white space only, not other Unicode spaces.
std::string_view trim(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Leading decimal number of the text and the rest after it.
std::optional<std::pair<double, std::string_view>> leadingNumber(std::string_view text) {
    // Accepts an optional sign, digits and an optional fraction, with at least one digit somewhere
    // and no exponent: "1.5em" gives (1.5, "em"), ".5" gives (0.5, ""), while "-" and "em" give
    // none.
    text = trim(text);
    size_t end = 0;
    if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
    bool sawDigit = false;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end, sawDigit = true;
    if (end < text.size() && text[end] == '.') {
        ++end;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end, sawDigit = true;
    }
    if (!sawDigit) return std::nullopt;
    std::string number(text.substr(0, end));
    // std::from_chars reads a minus sign but not a plus sign, so the plus is dropped first.
    if (number[0] == '+') number.erase(0, 1);
    double value = 0;
    const auto [pointer, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Numbers that from_chars cannot represent are refused rather than passed on.
    if (error != std::errc() || !std::isfinite(value)) return std::nullopt;
    return std::make_pair(value, trim(text.substr(end)));
}

// One declaration list split at semicolons outside quotes and parentheses.
std::vector<std::pair<std::string, std::string>> parseDeclarations(std::string_view style) {
    std::vector<std::pair<std::string, std::string>> declarations;
    size_t start = 0;
    char quote = 0;
    int depth = 0;
    // Runs one past the end with a virtual ';', so the last declaration is flushed even without a
    // trailing semicolon.
    for (size_t i = 0; i <= style.size(); ++i) {
        const char c = i < style.size() ? style[i] : ';';
        // Inside a quote only the matching quote character counts, so the ';' in "font-family:
        // 'A;B'" does not split; with an unclosed quote, everything after it is never flushed.
        if (quote) {
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '(')
            ++depth;
        else if (c == ')' && depth > 0)
            --depth;
        else if (c == ';' && depth == 0) {
            std::string_view declaration = style.substr(start, i - start);
            start = i + 1;
            const size_t colon = declaration.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name = lowercase(trim(declaration.substr(0, colon)));
            std::string_view value = trim(declaration.substr(colon + 1));
            const std::string lowered = lowercase(value);
            // The lowered copy has the same length as the value, so its index cuts the original:
            // "Red !important" keeps "Red".
            const size_t important = lowered.rfind("!important");
            if (important != std::string::npos) value = trim(value.substr(0, important));
            // Empty names and values are dropped; repeated properties are all kept in order, so
            // the last one applied wins.
            if (!name.empty() && !value.empty()) declarations.emplace_back(std::move(name), std::string(value));
        }
    }
    return declarations;
}

// Font family list with quotes removed, as a comma-separated list for the layout.
std::optional<std::string> parseFamilies(std::string_view value) {
    // Splits at every comma, strips quote characters and surrounding space from each name and
    // drops empty names: `"Helvetica Neue", Arial,` gives "Helvetica Neue,Arial". None when
    // nothing is left, so the caller keeps the inherited family.
    std::string families;
    size_t start = 0;
    for (size_t i = 0; i <= value.size(); ++i) {
        if (i < value.size() && value[i] != ',') continue;
        std::string name;
        for (char c : trim(value.substr(start, i - start))) {
            if (c != '"' && c != '\'') name.push_back(c);
        }
        start = i + 1;
        name = std::string(trim(name));
        if (name.empty()) continue;
        if (!families.empty()) families += ",";
        families += name;
    }
    if (families.empty()) return std::nullopt;
    return families;
}

// What an element passes to its children; each element works on its own copy.
struct InheritedStyle {
    CharacterStyle character;
    ParagraphStyle paragraph;
};

enum class ElementKind { inlineElement, block, lineBreak, skipped };

// Unlisted names, html and body among them, are inline; skipped elements lose their whole content,
// text included.
ElementKind kindOf(const std::string& name) {
    static const std::map<std::string, ElementKind> kinds = {
        {"p", ElementKind::block},          {"div", ElementKind::block},        {"h1", ElementKind::block},
        {"h2", ElementKind::block},         {"h3", ElementKind::block},         {"h4", ElementKind::block},
        {"h5", ElementKind::block},         {"h6", ElementKind::block},         {"li", ElementKind::block},
        {"ul", ElementKind::block},         {"ol", ElementKind::block},         {"blockquote", ElementKind::block},
        {"pre", ElementKind::block},        {"center", ElementKind::block},     {"tr", ElementKind::block},
        {"table", ElementKind::block},      {"section", ElementKind::block},    {"article", ElementKind::block},
        {"header", ElementKind::block},     {"footer", ElementKind::block},     {"address", ElementKind::block},
        {"dt", ElementKind::block},         {"dd", ElementKind::block},         {"dl", ElementKind::block},
        {"hr", ElementKind::block},         {"br", ElementKind::lineBreak},     {"script", ElementKind::skipped},
        {"style", ElementKind::skipped},    {"head", ElementKind::skipped},     {"title", ElementKind::skipped},
        {"meta", ElementKind::skipped},     {"link", ElementKind::skipped},     {"noscript", ElementKind::skipped},
        {"template", ElementKind::skipped}, {"iframe", ElementKind::skipped},   {"object", ElementKind::skipped},
        {"embed", ElementKind::skipped},    {"img", ElementKind::skipped},      {"svg", ElementKind::skipped},
        {"math", ElementKind::skipped},     {"audio", ElementKind::skipped},    {"video", ElementKind::skipped},
        {"canvas", ElementKind::skipped},   {"input", ElementKind::skipped},    {"select", ElementKind::skipped},
        {"textarea", ElementKind::skipped}, {"frameset", ElementKind::skipped}, {"frame", ElementKind::skipped},
        {"picture", ElementKind::skipped},  {"source", ElementKind::skipped},   {"applet", ElementKind::skipped},
    };
    const auto found = kinds.find(name);
    return found == kinds.end() ? ElementKind::inlineElement : found->second;
}

// xmlGetProp returns an owned copy that XmlCharPtr frees; a missing attribute gives an empty
// string, which every parser here refuses.
std::string attribute(xmlNode* node, const char* name) {
    const XmlCharPtr value(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
    if (!value) return {};
    return reinterpret_cast<const char*>(value.get());
}

std::optional<TextAlignment> parseAlignment(std::string_view value) {
    const std::string lowered = lowercase(trim(value));
    if (lowered == "left" || lowered == "start") return TextAlignment::left;
    if (lowered == "right" || lowered == "end") return TextAlignment::right;
    if (lowered == "center" || lowered == "-webkit-center") return TextAlignment::center;
    if (lowered == "justify") return TextAlignment::justified;
    return std::nullopt;
}

// Applies one element's presentational attributes and inline style to the inherited style.
void applyElementStyle(const std::string& name, xmlNode* node, ElementKind kind, InheritedStyle& style) {
    CharacterStyle& character = style.character;
    // Taken before any change, so headings, em, percentages, smaller and larger all scale the
    // parent's size, not a size set earlier on this element.
    const double parentSize = character.font.pointSize;
    if (name == "b" || name == "strong" || name == "th") character.font.weight = FontWeight::bold;
    if (name == "i" || name == "em" || name == "cite" || name == "var" || name == "dfn")
        character.font.slant = FontSlant::italic;
    if (name == "u" || name == "ins") character.underline = Underline::single;
    if (name == "s" || name == "strike" || name == "del") character.strikethrough = Strikethrough::single;
    if (name == "center") style.paragraph.alignment = TextAlignment::center;
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
        // Scales for h1 to h6 against the parent size: under 16, h1 is 32 and h6 about 10.7.
        static constexpr std::array<double, 6> kScales = {2.0, 1.5, 1.17, 1.0, 0.83, 0.67};
        character.font.pointSize = parentSize * kScales[name[1] - '1'];
        character.font.weight = FontWeight::bold;
    }
    if (name == "font") {
        if (auto color = HTMLImporter::parseColor(attribute(node, "color"))) character.color = *color;
        if (auto families = parseFamilies(attribute(node, "face"))) character.font.family = *families;
    }
    // The align attribute counts only on block elements.
    if (kind == ElementKind::block) {
        if (auto alignment = parseAlignment(attribute(node, "align"))) style.paragraph.alignment = *alignment;
    }

    // Inline CSS is applied after the attributes, so it overrides them, and its declarations are
    // applied in order.
    const std::string inlineStyle = attribute(node, "style");
    for (const auto& [property, value] : parseDeclarations(inlineStyle)) {
        const std::string lowered = lowercase(value);
        if (property == "font-size") {
            static const std::map<std::string, double> kKeywords = {{"xx-small", 9},  {"x-small", 10},  {"small", 13},
                                                                    {"medium", 16},   {"large", 18},    {"x-large", 24},
                                                                    {"xx-large", 32}, {"xxx-large", 48}};
            if (auto keyword = kKeywords.find(lowered); keyword != kKeywords.end()) {
                character.font.pointSize = keyword->second;
            } else if (lowered == "smaller") {
                character.font.pointSize = parentSize / 1.2;
            } else if (lowered == "larger") {
                character.font.pointSize = parentSize * 1.2;
            } else if (auto size = HTMLImporter::parseLength(value, parentSize); size && *size > 0) {
                character.font.pointSize = *size;
            }
        } else if (property == "font-family") {
            if (auto families = parseFamilies(value)) character.font.family = *families;
        } else if (property == "font-weight") {
            // bolder and lighter are not relative here: they set bold and regular outright; a bare
            // number of 600 or more is bold, and a number with anything after it is ignored.
            if (lowered == "bold" || lowered == "bolder")
                character.font.weight = FontWeight::bold;
            else if (lowered == "normal" || lowered == "lighter")
                character.font.weight = FontWeight::regular;
            else if (auto number = leadingNumber(lowered); number && number->second.empty())
                character.font.weight = number->first >= 600 ? FontWeight::bold : FontWeight::regular;
        } else if (property == "font-style") {
            // Any value starting with oblique, such as "oblique 10deg", counts as italic.
            if (lowered.starts_with("italic") || lowered.starts_with("oblique"))
                character.font.slant = FontSlant::italic;
            else if (lowered == "normal")
                character.font.slant = FontSlant::upright;
        } else if (property == "color") {
            if (auto color = HTMLImporter::parseColor(value)) character.color = *color;
        } else if (property == "text-decoration" || property == "text-decoration-line") {
            // The words are searched for anywhere in the value and only add decorations; only the
            // exact value none clears both.
            if (lowered.find("underline") != std::string::npos) character.underline = Underline::single;
            if (lowered.find("line-through") != std::string::npos) character.strikethrough = Strikethrough::single;
            if (lowered == "none") {
                character.underline = Underline::none;
                character.strikethrough = Strikethrough::none;
            }
        } else if (property == "letter-spacing") {
            // Measured against this element's size as set so far: after "font-size: 20px", "0.1em"
            // gives 2, but declared before the font-size it scales the inherited or heading size.
            if (lowered == "normal")
                character.letterSpacing = 0;
            else if (auto spacing = HTMLImporter::parseLength(value, character.font.pointSize))
                character.letterSpacing = *spacing;
        } else if (property == "text-align") {
            if (auto alignment = parseAlignment(value)) style.paragraph.alignment = *alignment;
        } else if (property == "line-height") {
            ParagraphStyle& paragraph = style.paragraph;
            if (lowered == "normal") {
                paragraph.minimumLineHeight = paragraph.maximumLineHeight = paragraph.lineHeightMultiple = 0;
            } else if (auto number = leadingNumber(lowered); number && number->first > 0) {
                // "1.5" and "150%" both give a multiple of 1.5 and clear the fixed heights; a
                // length such as "18px" fixes minimum and maximum at 18 and clears the multiple;
                // zero, negative or unreadable values keep the inherited setting.
                if (number->second.empty() || number->second == "%") {
                    // A bare number or a percentage scales the natural line height.
                    paragraph.lineHeightMultiple = number->second.empty() ? number->first : number->first / 100;
                    paragraph.minimumLineHeight = paragraph.maximumLineHeight = 0;
                } else if (auto height = HTMLImporter::parseLength(value, character.font.pointSize)) {
                    paragraph.minimumLineHeight = paragraph.maximumLineHeight = *height;
                    paragraph.lineHeightMultiple = 0;
                }
            }
        }
    }
}

// Walks the parsed tree and builds the text, carrying the whitespace and paragraph state across
// elements that decides where spaces and line feeds go.
class Importer {
public:
    // Moves the text out, leaving the importer's own text moved from.
    StyledText take() { return std::move(m_text); }

    void walk(xmlNode* node, const InheritedStyle& inherited, int depth) {
        // Visits `node` and each sibling after it; comments and other node types add nothing.
        for (xmlNode* child = node; child; child = child->next) {
            switch (child->type) {
                case XML_TEXT_NODE:
                case XML_CDATA_SECTION_NODE:
                    if (child->content) appendText(reinterpret_cast<const char*>(child->content), inherited, depth);
                    break;
                case XML_ELEMENT_NODE: element(child, inherited, depth); break;
                default: break;
            }
        }
    }

private:
    void element(xmlNode* node, const InheritedStyle& inherited, int depth) {
        const std::string name = lowercase(reinterpret_cast<const char*>(node->name));
        const ElementKind kind = kindOf(name);
        // Returns before the children are walked, so script and style text never reaches the
        // output.
        if (kind == ElementKind::skipped) return;
        InheritedStyle style = inherited;
        applyElementStyle(name, node, kind, style);
        // The break takes the br element's own character style; the whitespace after it is dropped
        // as at a line start, and the paragraph counts as having content, so a lone break still
        // yields a line.
        if (kind == ElementKind::lineBreak) {
            m_text.append(kLineSeparator, style.character, currentParagraph(style));
            m_pendingSpace = false;
            m_atLineStart = true;
            m_paragraphHasContent = true;
            return;
        }
        // A counter rather than a flag, so closing an inner pre inside another pre does not end
        // preformatting.
        m_preformatted += name == "pre" ? 1 : 0;
        // Closing the open paragraph first keeps the text before the block out of the block's
        // paragraph style.
        if (kind == ElementKind::block) endParagraph();
        if (kind == ElementKind::block) m_blockStyles.push_back(style.paragraph);
        // Past the depth limit the element still closes the paragraphs around it, but its children
        // are dropped.
        if (depth < kMaximumDepth) walk(node->children, style, depth + 1);
        // Ends the block's own paragraph, so text after the block starts a new one.
        if (kind == ElementKind::block) {
            endParagraph();
            m_blockStyles.pop_back();
        }
        m_preformatted -= name == "pre" ? 1 : 0;
    }

    // Characters take the paragraph style of the innermost block around them.
    ParagraphStyle currentParagraph(const InheritedStyle& style) const {
        // Paragraph settings from inline elements inside a block therefore do not reach the text;
        // text outside any block uses what it inherited.
        return m_blockStyles.empty() ? style.paragraph : m_blockStyles.back();
    }

    void appendText(std::string_view text, const InheritedStyle& style, int) {
        const ParagraphStyle paragraph = currentParagraph(style);
        std::string out;
        for (char c : text) {
            const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
            // Inside pre every character except carriage return is kept; a line feed marks the
            // paragraph empty again, so "a\n" at the end of a pre gets no second line feed from
            // endParagraph.
            if (m_preformatted > 0) {
                if (c == '\r') continue;
                out.push_back(c == '\n' ? '\n' : c);
                if (c == '\n')
                    m_paragraphHasContent = false;
                else
                    m_paragraphHasContent = true;
                m_atLineStart = c == '\n';
                continue;
            }
            // Outside pre, a run of whitespace becomes one pending space. It is written only
            // before the next visible character, possibly in a later text node, and never at a
            // line start: " a \n b " after a break gives "a b".
            if (space) {
                if (!m_atLineStart) m_pendingSpace = true;
                continue;
            }
            if (m_pendingSpace) out.push_back(' ');
            m_pendingSpace = false;
            m_atLineStart = false;
            m_paragraphHasContent = true;
            out.push_back(c);
        }
        // The node's text goes out as one piece in the node's character style and the innermost
        // block's paragraph style.
        m_text.append(out, style.character, paragraph);
    }

    // Ends the open paragraph, if it has anything, with a line feed in its own style. A line break
    // at the very end of a block adds no line of its own, as in a browser.
    void endParagraph() {
        // Whitespace still pending at the end of a paragraph is dropped.
        m_pendingSpace = false;
        if (!m_paragraphHasContent) {
            m_atLineStart = true;
            return;
        }
        const bool endsWithBreak = m_text.string().ends_with(kLineSeparator);
        // The line feed copies the style of the last character written; a paragraph with content
        // has had at least one character appended, so that run exists.
        const AttributeRun* last = m_text.runAt(m_text.string().size() - 1);
        const CharacterStyle character = last->character;
        const ParagraphStyle paragraph = last->paragraph;
        // A break directly before the paragraph end is dropped: "a<br></p>" gives "a\n", while
        // "<p><br></p>" gives a lone "\n", an empty line.
        if (endsWithBreak) removeTrailingBreak();
        m_text.append("\n", character, paragraph);
        m_atLineStart = true;
        m_paragraphHasContent = false;
    }

    // Rebuilds the text run by run up to the separator's first byte, cutting the run that holds
    // it; run lengths are byte counts into the string. Called only when the text ends with
    // kLineSeparator.
    void removeTrailingBreak() {
        StyledText rebuilt;
        const std::string& string = m_text.string();
        const size_t keep = string.size() - kLineSeparator.size();
        size_t offset = 0;
        for (const auto& run : m_text.runs()) {
            if (offset >= keep) break;
            const size_t length = std::min(run.length, keep - offset);
            rebuilt.append(std::string_view(string).substr(offset, length), run.character, run.paragraph);
            offset += run.length;
        }
        m_text = std::move(rebuilt);
    }

    StyledText m_text;
    std::vector<ParagraphStyle> m_blockStyles;
    // A space was seen and has not been written yet.
    bool m_pendingSpace = false;
    // Whitespace here is dropped; true at the start and after a break or a paragraph end.
    bool m_atLineStart = true;
    bool m_paragraphHasContent = false;
    // The number of pre elements open around the current node.
    int m_preformatted = 0;
};

}  // namespace

// Absolute units convert at kPointsPerInch per inch; px is taken unchanged, em and % scale
// `reference`, and rem scales the default of 16. Units are case-insensitive and may follow a
// space: "2em" with reference 12 gives 24, "50%" with 20 gives 10, and "3rem" gives 48. A bare
// number is refused unless it is zero, so "12" gives none and "0" gives 0.
std::optional<double> HTMLImporter::parseLength(std::string_view value, double reference) {
    const auto number = leadingNumber(value);
    if (!number) return std::nullopt;
    const auto [amount, rest] = *number;
    const std::string unit = lowercase(rest);
    if (unit == "mm") return amount * kPointsPerInch / 25.4;
    if (unit == "cm") return amount * kPointsPerInch / 2.54;
    if (unit == "in") return amount * kPointsPerInch;
    if (unit == "pt") return amount * kPointsPerInch / 72;
    if (unit == "pc") return amount * kPointsPerInch / 6;
    if (unit == "px") return amount;
    if (unit == "em") return amount * reference;
    if (unit == "rem") return amount * kDefaultFontSize;
    if (unit == "%") return amount * reference / 100;
    if (unit.empty() && amount == 0) return 0.0;
    return std::nullopt;
}

std::optional<TextColor> HTMLImporter::parseColor(std::string_view value) {
    const std::string text = lowercase(trim(value));
    if (text.empty()) return std::nullopt;
    auto hexDigit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    // After '#', every character must be a hex digit; lengths other than 3, 4, 6 or 8, none
    // included, are refused.
    if (text[0] == '#') {
        const std::string_view hex = std::string_view(text).substr(1);
        if (!std::all_of(hex.begin(), hex.end(), [&](char c) { return hexDigit(c) >= 0; })) return std::nullopt;
        if (hex.size() == 3 || hex.size() == 4) {
            // Each single digit d gives d*17/255, so "#f00" is opaque red and "#f008" has alpha
            // 136/255.
            auto component = [&](size_t i) { return hexDigit(hex[i]) * 17 / 255.0; };
            return TextColor{component(0), component(1), component(2), hex.size() == 4 ? component(3) : 1.0};
        }
        if (hex.size() == 6 || hex.size() == 8) {
            // Two digits per channel: "#ff8000" gives 1, 128/255 and 0.
            auto component = [&](size_t i) { return (hexDigit(hex[2 * i]) * 16 + hexDigit(hex[2 * i + 1])) / 255.0; };
            return TextColor{component(0), component(1), component(2), hex.size() == 8 ? component(3) : 1.0};
        }
        return std::nullopt;
    }
    if (text.starts_with("rgb(") || text.starts_with("rgba(")) {
        const size_t open = text.find('(');
        const size_t close = text.rfind(')');
        if (close == std::string::npos || close < open) return std::nullopt;
        std::vector<double> parts;
        std::string_view inner = std::string_view(text).substr(open + 1, close - open - 1);
        size_t start = 0;
        for (size_t i = 0; i <= inner.size(); ++i) {
            // Comma, space and slash all separate the parts, and empty parts are skipped, so
            // "rgb(255, 0, 0)" and "rgb(255 0 0 / 50%)" are read the same way.
            if (i < inner.size() && inner[i] != ',' && inner[i] != ' ' && inner[i] != '/') continue;
            std::string_view part = trim(inner.substr(start, i - start));
            start = i + 1;
            if (part.empty()) continue;
            auto number = leadingNumber(part);
            if (!number) return std::nullopt;
            double amount = number->first;
            // A percentage maps 100% to 255 for the three colour parts and 50% to 0.5 for alpha; a
            // plain alpha is read on the 0 to 1 scale.
            if (number->second == "%") amount = parts.size() < 3 ? amount * 2.55 : amount / 100;
            parts.push_back(amount);
        }
        // Fewer than three parts is refused, and parts after the fourth are ignored; each channel
        // is divided by 255 and clamped, so 300 reads as 1.
        if (parts.size() < 3) return std::nullopt;
        auto clampUnit = [](double v) { return std::clamp(v, 0.0, 1.0); };
        return TextColor{clampUnit(parts[0] / 255), clampUnit(parts[1] / 255), clampUnit(parts[2] / 255),
                         parts.size() > 3 ? clampUnit(parts[3]) : 1.0};
    }
    // Only these names are known; any other word gives none.
    static const std::map<std::string, TextColor> kNamed = {
        {"black", {0, 0, 0, 1}},       {"white", {1, 1, 1, 1}},
        {"red", {1, 0, 0, 1}},         {"green", {0, 128 / 255.0, 0, 1}},
        {"lime", {0, 1, 0, 1}},        {"blue", {0, 0, 1, 1}},
        {"yellow", {1, 1, 0, 1}},      {"cyan", {0, 1, 1, 1}},
        {"aqua", {0, 1, 1, 1}},        {"magenta", {1, 0, 1, 1}},
        {"fuchsia", {1, 0, 1, 1}},     {"gray", {0.5, 0.5, 0.5, 1}},
        {"grey", {0.5, 0.5, 0.5, 1}},  {"silver", {0.75, 0.75, 0.75, 1}},
        {"maroon", {0.5, 0, 0, 1}},    {"olive", {0.5, 0.5, 0, 1}},
        {"navy", {0, 0, 0.5, 1}},      {"purple", {0.5, 0, 0.5, 1}},
        {"teal", {0, 0.5, 0.5, 1}},    {"orange", {1, 165 / 255.0, 0, 1}},
        {"transparent", {0, 0, 0, 0}},
    };
    if (auto found = kNamed.find(text); found != kNamed.end()) return found->second;
    return std::nullopt;
}

std::optional<StyledText> HTMLImporter::import(std::string_view html) {
    static std::once_flag initialised;
    // libxml2 is initialised once per process, before the first parse.
    std::call_once(initialised, [] { xmlInitParser(); });
    // htmlReadMemory takes an int length, so larger input is refused, as is empty input.
    if (html.empty() || html.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    // Bytes that are not UTF-8 become replacement characters before the parser sees them.
    std::string repaired;
    if (!g_utf8_validate(html.data(), static_cast<gssize>(html.size()), nullptr)) {
        const GCharPtr valid(g_utf8_make_valid(html.data(), static_cast<gssize>(html.size())));
        // `repaired` owns the bytes that `html` now views, and it lives until the parse is done.
        repaired = valid.get();
        html = repaired;
        if (html.empty()) return std::nullopt;
    }

    // No network, no error output; recover from markup that is not well-formed.
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                        HTML_PARSE_COMPACT | XML_PARSE_HUGE;
    // The encoding is given as UTF-8, which the bytes now are.
    XmlDocumentPtr document(htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", options));
    if (!document) return std::nullopt;
    xmlNode* root = xmlDocGetRootElement(document.get());
    Importer importer;
    InheritedStyle style;
    style.character.font.pointSize = kDefaultFontSize;
    // Without a root element the result is empty text, not none; the walk starts at the default
    // size of 16.
    if (root) importer.walk(root, style, 0);
    return importer.take();
}

}  // namespace pp
