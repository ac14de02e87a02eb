#pragma once

// Lays styled text out with Pango, paragraph by paragraph, and draws it through Cairo. Lines are
// stacked by this class so that the paragraph styles' minimum and maximum line heights, line height
// multiples and paragraph spacing hold exactly; Pango shapes and breaks the lines. Everything is in
// layout points; the caller maps them to pixels with the Cairo transform.
//
// Uses the calling thread's font map: a layout is created, drawn and destroyed on one thread.

#include "core/text/StyledText.h"

#include <cairo.h>

#include <memory>
#include <vector>

// Pango's own forward declaration, so this header need not include Pango.
typedef struct _PangoLayoutLine PangoLayoutLine;  // NOLINT(bugprone-reserved-identifier)

namespace pp {

// Font measurements in layout points, y upwards from the baseline.
struct FontMetrics {
    double glyphBoxMinimumY = 0;  // Bottom of the bounding box of all glyphs (negative below the baseline).
    double xHeight = 0;
};

class TextLayout {
public:
    // Lays the text out in lines of at most `width` layout points.
    explicit TextLayout(const StyledText& text, double width);
    ~TextLayout();
    TextLayout(const TextLayout&) = delete;
    TextLayout& operator=(const TextLayout&) = delete;

    // The bounding rectangle of the laid-out text: the widest line and the stacked height.
    double width() const { return m_width; }
    double height() const { return m_height; }
    size_t lineCount() const { return m_lines.size(); }

    // Draws the lines whose ink meets the band [visibleTop, visibleBottom) (layout points, relative
    // to the text's top), with the text's top-left corner at (originX, originY).
    void draw(cairo_t* cairo, double originX, double originY, double visibleTop, double visibleBottom) const;

    static FontMetrics metrics(const FontSpec& font);

private:
    struct Paragraph;
    struct Line {
        PangoLayoutLine* line = nullptr;  // Owned by its paragraph's layout.
        double x = 0;
        double baseline = 0;
        double inkTop = 0;
        double inkBottom = 0;
    };
    std::vector<std::unique_ptr<Paragraph>> m_paragraphs;
    std::vector<Line> m_lines;
    double m_width = 0;
    double m_height = 0;
};

}  // namespace pp
