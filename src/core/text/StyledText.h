#pragma once

// Styled text: a UTF-8 string with runs of character and paragraph attributes, what the HTML
// importer produces and the layout draws. Paragraphs end with "\n"; a line break inside a paragraph
// is U+2028. Lengths are in layout points (1/defaultDPI inch; 96 per inch with our importer).
// A value type; not shared between threads.

#include <cstddef>
#include <string>
#include <vector>

namespace pp {

enum class TextAlignment { natural, left, right, center, justified };

struct TextColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const TextColor&) const = default;
};

enum class FontWeight { regular, bold };
enum class FontSlant { upright, italic };

struct FontSpec {
    // A family name, or a comma-separated list of them tried in order.
    std::string family = "serif";
    double pointSize = 16;
    FontWeight weight = FontWeight::regular;
    FontSlant slant = FontSlant::upright;
    bool operator==(const FontSpec&) const = default;
};

enum class Underline { none, single };
enum class Strikethrough { none, single };

struct CharacterStyle {
    FontSpec font;
    TextColor color;
    Underline underline = Underline::none;
    Strikethrough strikethrough = Strikethrough::none;
    double letterSpacing = 0;
    bool operator==(const CharacterStyle&) const = default;
};

struct ParagraphStyle {
    TextAlignment alignment = TextAlignment::natural;
    double lineSpacing = 0;
    double minimumLineHeight = 0;
    double maximumLineHeight = 0;
    double lineHeightMultiple = 0;
    double paragraphSpacing = 0;
    double paragraphSpacingBefore = 0;
    bool operator==(const ParagraphStyle&) const = default;
};

struct AttributeRun {
    size_t length = 0;  // In bytes of the string.
    CharacterStyle character;
    ParagraphStyle paragraph;
};

class StyledText {
public:
    const std::string& string() const { return m_string; }
    const std::vector<AttributeRun>& runs() const { return m_runs; }
    std::vector<AttributeRun>& runs() { return m_runs; }
    bool empty() const { return m_string.empty(); }

    void append(std::string_view text, const CharacterStyle& character, const ParagraphStyle& paragraph);

    // Attributes at the first character; none for an empty text.
    const AttributeRun* firstRun() const { return m_runs.empty() ? nullptr : &m_runs.front(); }
    // The run holding the byte at `offset` (the last run past the end).
    const AttributeRun* runAt(size_t offset) const;

    void setFontOverAll(const FontSpec& font);
    void setParagraphStyleOverAll(const ParagraphStyle& style);
    // Removes the last byte when it is a line feed.
    void removeTrailingLineFeed();
    // Replaces an empty text by `text` with default attributes.
    void setString(std::string_view text);

private:
    std::string m_string;
    std::vector<AttributeRun> m_runs;
};

}  // namespace pp
