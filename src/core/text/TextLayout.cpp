/*
 * Builds one Pango layout for each newline-separated paragraph of a StyledText and turns each
 * attribute run that overlaps the paragraph into Pango attributes. It then walks Pango's lines and
 * places each one itself, computing a baseline from the paragraph style's line-height rules. The
 * placed lines keep raw pointers into their paragraph layouts, which m_paragraphs owns for the
 * TextLayout's lifetime, so draw can show each line at its stored offset. All Pango objects come
 * from a per-thread context that is rebuilt whenever the font configuration generation changes,
 * and metrics reads HarfBuzz measurements through that same context.
 */
#include "core/text/TextLayout.h"

#include "base/CPtr.h"
#include "base/GObjectPtr.h"
#include "core/text/Fonts.h"

#include <hb-ot.h>
#include <hb.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>

namespace pp {
namespace {

// Each thread keeps its own font map and context: Pango objects are not shared between threads.
struct ThreadFonts {
    GObjectPtr<PangoFontMap> fontMap;
    GObjectPtr<PangoContext> context;
    // The font configuration generation this map was built for; a null context forces a build
    // regardless of this value.
    uint64_t generation = 0;
};

// Returns the calling thread's context, building a fresh map and context when none exists yet or
// when fonts::configurationGeneration has moved on since the last build.
PangoContext* threadContext() {
    thread_local ThreadFonts fonts;
    const uint64_t generation = fonts::configurationGeneration();
    if (!fonts.context || fonts.generation != generation) {
        // A new map picks up fonts registered since the last one was made.
        fonts.fontMap = GObjectPtr<PangoFontMap>::adopt(pango_cairo_font_map_new());
        fonts.context = GObjectPtr<PangoContext>::adopt(pango_font_map_create_context(fonts.fontMap.get()));
        fonts.generation = generation;
        // Grey antialiasing with hinting and metric hinting off keeps glyph outlines and advances
        // off the pixel grid, so a layout measures the same at any scale it is drawn at.
        const CPtr<cairo_font_options_t, cairo_font_options_destroy> options(cairo_font_options_create());
        cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_subpixel_order(options.get(), CAIRO_SUBPIXEL_ORDER_DEFAULT);
        pango_cairo_context_set_font_options(fonts.context.get(), options.get());
        // At 72 dpi one Pango point is one device unit, so sizes given in points come out as
        // layout points unchanged.
        pango_cairo_context_set_resolution(fonts.context.get(), 72);
        // Glyph positions stay fractional: a layout point is several pixels at print resolution.
        pango_context_set_round_glyph_positions(fonts.context.get(), FALSE);
    }
    return fonts.context.get();
}

using FontDescriptionPtr = CPtr<PangoFontDescription, pango_font_description_free>;

// Builds a font description the caller owns. An empty family falls back to "serif", and the size
// is clamped to 0.01..100000 points and set as an absolute size. Any weight other than bold maps
// to normal, and any slant other than italic maps to upright.
FontDescriptionPtr describe(const FontSpec& font) {
    FontDescriptionPtr description(pango_font_description_new());
    pango_font_description_set_family(description.get(), font.family.empty() ? "serif" : font.family.c_str());
    const double size = std::clamp(font.pointSize, 0.01, 100000.0);
    pango_font_description_set_absolute_size(description.get(), size * PANGO_SCALE);
    pango_font_description_set_weight(description.get(),
                                      font.weight == FontWeight::bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(description.get(),
                                     font.slant == FontSlant::italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    return description;
}

// Maps a 0..1 channel to Pango's 16-bit range and clamps values outside it; 0.5 gives
// lround(32767.5) = 32768.
guint16 colorComponent(double value) {
    return static_cast<guint16>(std::lround(std::clamp(value, 0.0, 1.0) * 65535));
}

// Gives the new attribute its byte range within the paragraph text and hands it to the list, which
// takes ownership of it.
void addAttribute(PangoAttrList* list, PangoAttribute* attribute, size_t start, size_t end) {
    attribute->start_index = static_cast<guint>(start);
    attribute->end_index = static_cast<guint>(end);
    pango_attr_list_insert(list, attribute);
}

// Any alignment other than right or center maps to left; the constructor switches justification on
// separately.
PangoAlignment pangoAlignment(TextAlignment alignment) {
    switch (alignment) {
        case TextAlignment::right: return PANGO_ALIGN_RIGHT;
        case TextAlignment::center: return PANGO_ALIGN_CENTER;
        default: return PANGO_ALIGN_LEFT;
    }
}

// Converts Pango units to layout points; with PANGO_SCALE at 1024, 2048 becomes 2.
double fromPango(int value) {
    return static_cast<double>(value) / PANGO_SCALE;
}

}  // namespace

// Keeps one paragraph's layout alive so that the PangoLayoutLine pointers in m_lines stay valid.
struct TextLayout::Paragraph {
    GObjectPtr<PangoLayout> layout;
};

// Splits the text at each '\n', lays each paragraph out in its own Pango layout, and stacks every
// line downwards from y = 0, with the final y becoming m_height.
TextLayout::TextLayout(const StyledText& text, double width) {
    PangoContext* context = threadContext();
    const std::string& string = text.string();
    const auto& runs = text.runs();

    double y = 0;
    size_t paragraphStart = 0;
    size_t runIndex = 0;
    size_t runStart = 0;
    bool first = true;
    // An empty string yields no paragraphs and a height of 0. A final '\n' starts no extra empty
    // paragraph, because paragraphStart then equals the size.
    while (paragraphStart < string.size() || (first && !string.empty())) {
        size_t paragraphEnd = string.find('\n', paragraphStart);
        const bool hasTerminator = paragraphEnd != std::string::npos;
        if (!hasTerminator) paragraphEnd = string.size();

        // Attributes of the runs meeting this paragraph, its terminator included.
        const size_t attributeEnd = hasTerminator ? paragraphEnd + 1 : paragraphEnd;
        // Skips runs that end at or before the paragraph start. runIndex and runStart only move
        // forward, so each run is passed over at most once across all paragraphs.
        while (runIndex < runs.size() && runStart + runs[runIndex].length <= paragraphStart) {
            runStart += runs[runIndex].length;
            ++runIndex;
        }
        // The run at the paragraph start, or the last run when the runs end before it, supplies
        // the paragraph style and the paragraph's default font.
        const AttributeRun& leading = runs[std::min(runIndex, runs.size() - 1)];

        auto paragraph = std::make_unique<Paragraph>();
        paragraph->layout = GObjectPtr<PangoLayout>::adopt(pango_layout_new(context));
        PangoLayout* layout = paragraph->layout.get();
        // Pango gets only the paragraph's own bytes without its '\n', so attribute offsets below
        // are rebased to paragraphStart.
        std::string body = string.substr(paragraphStart, paragraphEnd - paragraphStart);
        pango_layout_set_text(layout, body.c_str(), static_cast<int>(body.size()));

        PangoAttrList* attributes = pango_attr_list_new();
        size_t start = runStart;
        // Walks from the first run meeting this paragraph and stops at the first run that starts
        // at or past attributeEnd.
        for (size_t index = runIndex; index < runs.size() && start < attributeEnd; ++index) {
            const AttributeRun& run = runs[index];
            // Clamps the run to the paragraph: a run over bytes 3..12 on a paragraph spanning
            // 5..10 gives from = 0 and to = 5.
            const size_t from = std::max(start, paragraphStart) - paragraphStart;
            const size_t to = std::min(start + run.length, paragraphEnd) - paragraphStart;
            start += run.length;
            // Runs that cover only the terminator or lie outside the paragraph add no attributes.
            if (from >= to) continue;
            const CharacterStyle& style = run.character;
            addAttribute(attributes, pango_attr_font_desc_new(describe(style.font).get()), from, to);
            addAttribute(attributes,
                         pango_attr_foreground_new(colorComponent(style.color.red), colorComponent(style.color.green),
                                                   colorComponent(style.color.blue)),
                         from, to);
            // Alpha is added only below 1, so opaque runs carry no alpha attribute.
            if (style.color.alpha < 1)
                addAttribute(attributes, pango_attr_foreground_alpha_new(colorComponent(style.color.alpha)), from, to);
            if (style.underline == Underline::single)
                addAttribute(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), from, to);
            if (style.strikethrough == Strikethrough::single)
                addAttribute(attributes, pango_attr_strikethrough_new(TRUE), from, to);
            // Letter spacing is clamped to ±10000 points before scaling, which keeps the Pango
            // value within int range.
            if (style.letterSpacing != 0)
                addAttribute(attributes,
                             pango_attr_letter_spacing_new(static_cast<int>(
                                 std::lround(std::clamp(style.letterSpacing, -10000.0, 10000.0) * PANGO_SCALE))),
                             from, to);
        }
        pango_layout_set_attributes(layout, attributes);
        // The layout holds its own reference to the list, so dropping this one does not free the
        // attributes.
        pango_attr_list_unref(attributes);
        // An empty paragraph still has the height of a line in its own font.
        pango_layout_set_font_description(layout, describe(leading.character.font).get());

        const ParagraphStyle& style = leading.paragraph;
        // A width of 0 or less leaves lines unwrapped. Larger widths are capped at a million
        // points so that the scaled value fits an int.
        if (width > 0) pango_layout_set_width(layout, static_cast<int>(std::min(width, 1.0e6) * PANGO_SCALE));
        // Breaks lines between words, and inside a word only when that word alone is wider than
        // the line.
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_alignment(layout, pangoAlignment(style.alignment));
        pango_layout_set_justify(layout, style.alignment == TextAlignment::justified);

        // Spacing before is skipped for the first paragraph, so the text's top edge stays at y =
        // 0.
        if (!first) y += style.paragraphSpacingBefore;
        const CPtr<PangoLayoutIter, pango_layout_iter_free> ownedIterator(pango_layout_get_iter(layout));
        PangoLayoutIter* iterator = ownedIterator.get();
        // The do-while places the current line before asking the iterator for the next one.
        do {
            PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iterator);
            PangoRectangle ink, logical, lineInk, lineLogical;
            pango_layout_iter_get_line_extents(iterator, &ink, &logical);
            pango_layout_line_get_extents(line, &lineInk, &lineLogical);
            const int baseline = pango_layout_iter_get_baseline(iterator);
            // The descent is the distance in points from the baseline down to the bottom of the
            // line's logical rectangle.
            const double descent = fromPango(logical.y + logical.height - baseline);
            double lineHeight = fromPango(logical.height);
            // The multiple applies first, then the minimum, then the maximum: a 12-point line with
            // multiple 1.5, minimum 20 and maximum 16 ends at min(max(18, 20), 16) = 16.
            if (style.lineHeightMultiple > 0) lineHeight *= style.lineHeightMultiple;
            if (style.minimumLineHeight > 0) lineHeight = std::max(lineHeight, style.minimumLineHeight);
            if (style.maximumLineHeight > 0) lineHeight = std::min(lineHeight, style.maximumLineHeight);

            // Extra height goes above the glyphs: the descent stays at the bottom of the line.
            Line placed;
            placed.line = line;
            // The layout-relative logical x minus the line's own logical x is where the line's
            // origin lies, which includes the alignment offset.
            placed.x = fromPango(logical.x - lineLogical.x);
            // With y = 0, a line height of 20 and a descent of 4, the baseline lands at 16, so any
            // height beyond the natural ascent sits above the glyphs.
            placed.baseline = y + lineHeight - descent;
            // ink.y and baseline are both relative to the layout, so their difference is the ink
            // top's offset from the baseline.
            placed.inkTop = placed.baseline + fromPango(ink.y - baseline);
            placed.inkBottom = placed.inkTop + fromPango(ink.height);
            m_lines.push_back(placed);
            // The width is the widest logical line, which can be less than the width passed in.
            m_width = std::max(m_width, fromPango(logical.width));
            // lineSpacing follows every line, including a paragraph's last, so it is also counted
            // in m_height.
            y += lineHeight + style.lineSpacing;
        } while (pango_layout_iter_next_line(iterator));

        // A paragraph is last when it has no terminator or its '\n' is the final byte; only the
        // other paragraphs add paragraphSpacing after them.
        const bool last = !hasTerminator || paragraphEnd + 1 >= string.size();
        if (!last) y += style.paragraphSpacing;
        m_paragraphs.push_back(std::move(paragraph));
        first = false;
        paragraphStart = paragraphEnd + 1;
        if (!hasTerminator) break;
    }
    // The height includes the line spacing after the last line but no paragraph spacing after the
    // last paragraph.
    m_height = y;
}

TextLayout::~TextLayout() = default;

// Sets black as the source and shows each line at its origin offset plus baseline; each run's
// foreground attribute supplies its colour while Pango draws.
void TextLayout::draw(cairo_t* cairo, double originX, double originY, double visibleTop, double visibleBottom) const {
    cairo_set_source_rgb(cairo, 0, 0, 0);
    for (const Line& line : m_lines) {
        // Antialiasing reaches a little beyond the ink rectangle.
        const double margin = 2;
        // Skips lines whose ink, widened by the margin, lies wholly outside the band. Ink from 10
        // to 22 at origin 0 is drawn for a band of 0..9, because 10 - 2 = 8 is below 9.
        if (originY + line.inkBottom + margin < visibleTop || originY + line.inkTop - margin >= visibleBottom) continue;
        cairo_move_to(cairo, originX + line.x, originY + line.baseline);
        pango_cairo_show_layout_line(cairo, line.line);
    }
}

// Loads the font through this thread's context and reads its measurements in font units, scaled by
// pointSize / units-per-em. A font that fails to load, has no HarfBuzz font or reports 0 units per
// em yields all-zero metrics.
FontMetrics TextLayout::metrics(const FontSpec& font) {
    FontMetrics metrics;
    PangoContext* context = threadContext();
    GObjectPtr<PangoFont> loaded = GObjectPtr<PangoFont>::adopt(pango_context_load_font(context, describe(font).get()));
    if (!loaded) return metrics;
    hb_font_t* scaled = pango_font_get_hb_font(loaded.get());
    if (!scaled) return metrics;
    hb_face_t* face = hb_font_get_face(scaled);
    const unsigned int unitsPerEm = hb_face_get_upem(face);
    if (unitsPerEm == 0) return metrics;
    // For example, at 2048 units per em and 12 points, one font unit is 12 / 2048 ≈ 0.00586
    // points.
    const double scale = font.pointSize / unitsPerEm;

    hb_blob_t* head = hb_face_reference_table(face, HB_TAG('h', 'e', 'a', 'd'));
    unsigned int length = 0;
    const char* data = hb_blob_get_data(head, &length);
    // Reads the big-endian signed 16-bit value at bytes 38..39 of the 'head' table as yMin. A
    // table shorter than 54 bytes leaves glyphBoxMinimumY at 0.
    if (data && length >= 54) {
        const auto yMin = static_cast<int16_t>((static_cast<uint8_t>(data[38]) << 8) | static_cast<uint8_t>(data[39]));
        metrics.glyphBoxMinimumY = yMin * scale;
    }
    // The blob reference is released whether or not the table had data.
    hb_blob_destroy(head);

    hb_font_t* unscaled = hb_font_create(face);  // Scale defaults to units per em.
    hb_position_t xHeight = 0;
    // Uses the font's x-height metric when it is present and positive. Otherwise it takes the y
    // bearing of the 'x' glyph, which is the top of its extents, and if that also fails xHeight
    // stays 0.
    if (hb_ot_metrics_get_position(unscaled, HB_OT_METRICS_TAG_X_HEIGHT, &xHeight) && xHeight > 0) {
        metrics.xHeight = xHeight * scale;
    } else {
        hb_codepoint_t glyph = 0;
        hb_glyph_extents_t extents{};
        if (hb_font_get_nominal_glyph(unscaled, 'x', &glyph) && hb_font_get_glyph_extents(unscaled, glyph, &extents))
            metrics.xHeight = extents.y_bearing * scale;
    }
    // Only the unscaled font made above is destroyed here; the face comes from the Pango font.
    hb_font_destroy(unscaled);
    return metrics;
}

}  // namespace pp
