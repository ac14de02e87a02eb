/*
 * Keeps a UTF-8 string together with a list of attribute runs whose lengths add up to the string's
 * byte length. Appending merges the new text into the last run when its styles are equal.
 */
#include "core/text/StyledText.h"

namespace pp {

void StyledText::append(std::string_view text, const CharacterStyle& character, const ParagraphStyle& paragraph) {
    // Skipping empty text means no run ever has zero length.
    if (text.empty()) return;
    m_string.append(text);
    if (!m_runs.empty() && m_runs.back().character == character && m_runs.back().paragraph == paragraph) {
        m_runs.back().length += text.size();
        return;
    }
    m_runs.push_back(AttributeRun{text.size(), character, paragraph});
}

// A linear scan over the runs. Any offset at or past the end maps to the last run, and an empty
// text returns null.
const AttributeRun* StyledText::runAt(size_t offset) const {
    size_t start = 0;
    for (const auto& run : m_runs) {
        if (offset < start + run.length) return &run;
        start += run.length;
    }
    return m_runs.empty() ? nullptr : &m_runs.back();
}

void StyledText::setFontOverAll(const FontSpec& font) {
    for (auto& run : m_runs) run.character.font = font;
}

void StyledText::setParagraphStyleOverAll(const ParagraphStyle& style) {
    for (auto& run : m_runs) run.paragraph = style;
}

void StyledText::removeTrailingLineFeed() {
    if (m_string.empty() || m_string.back() != '\n') return;
    m_string.pop_back();
    // Drops the last run once it becomes empty, so every run keeps at least one byte.
    if (--m_runs.back().length == 0) m_runs.pop_back();
}

// Replaces whatever text was there with one run of default styles, or with no runs for empty text.
void StyledText::setString(std::string_view text) {
    m_string.assign(text);
    m_runs.clear();
    if (!text.empty()) m_runs.push_back(AttributeRun{text.size(), CharacterStyle{}, ParagraphStyle{}});
}

}  // namespace pp
