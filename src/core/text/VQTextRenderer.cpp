/*
 * Turns an HTML text box into a PNG file. imageFromHTML checks the size and resolution, hashes the
 * request into a cache key, and returns the existing file when the cache has an entry and the file
 * is still there. Otherwise it imports the HTML into styled text, overrides font and line height
 * from patterns in the raw HTML, and lays the text out once in prepare. It then streams the image
 * to disk in slices that newImageOfText draws from that shared layout. Layout works at the default
 * DPI, with a scale mapping it to the target resolution.
 */
#include "core/text/VQTextRenderer.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/Text.h"
#include "core/text/Fonts.h"
#include "core/text/HTMLImporter.h"

#include <glib.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace pp {
namespace {

// The width, in layout points, in which centred text is measured, so the box does not wrap it.
constexpr double kMeasureLimit = 10000;

// A deterministic plain decimal form of a double: "50.0", "0.1", "203.2".
std::string plainDescription(double value) {
    // to_chars gives the shortest text that reads back to the same double. ".0" is added only to
    // whole finite numbers, so 50 becomes "50.0" while 1e+20 stays as it is.
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) return "nan";
    std::string text(buffer, end);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Returns the first capture group of the first match, or nothing when the pattern fails to
// compile, nothing matches or the group cannot be fetched.
std::optional<std::string> firstCapture(const char* pattern, std::string_view subject) {
    const CPtr<GRegex, g_regex_unref> regex(g_regex_new(pattern, G_REGEX_OPTIMIZE, GRegexMatchFlags(0), nullptr));
    if (!regex) return std::nullopt;
    GMatchInfo* found = nullptr;
    const bool matched = g_regex_match_full(regex.get(), subject.data(), static_cast<gssize>(subject.size()), 0,
                                            GRegexMatchFlags(0), &found, nullptr);
    // The match information is made even when nothing matched.
    const CPtr<GMatchInfo, g_match_info_free> match(found);
    if (!matched) return std::nullopt;
    const GCharPtr group(g_match_info_fetch(match.get(), 1));
    if (!group) return std::nullopt;
    return std::string(group.get());
}

// Strips ASCII whitespace from both ends; a text of only spaces gives an empty view.
std::string_view trimmed(std::string_view text) {
    const char* spaces = " \t\n\r\f\v";
    const size_t first = text.find_first_not_of(spaces);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(spaces) - first + 1);
}

// The leading decimal number of the text as a single-precision float, 0 when there is none.
float leadingFloat(std::string_view text) {
    // Keeps an optional sign, then digits and dots. A '+' is dropped because from_chars does not
    // accept it. "12.5mm" gives 12.5, "1.2.3" gives 1.2 because parsing stops at the second dot,
    // and "abc" gives 0.
    text = trimmed(text);
    std::string number;
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) number += text[i++];
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
        number += text[i++];
    if (!number.empty() && number[0] == '+') number.erase(0, 1);
    float value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A number that fails to parse or lies outside float range returns 0.
    if (error != std::errc() || !std::isfinite(value)) return 0;
    return value;
}

}  // namespace

std::optional<bool> RenderCache::find(const std::string& key) const {
    // Every member locks m_mutex, so lookups and stores from different threads do not interleave.
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(key);
    if (found == m_entries.end()) return std::nullopt;
    return found->second;
}

void RenderCache::store(const std::string& key, bool isClipped) {
    std::lock_guard lock(m_mutex);
    // Forgetting everything at the bound keeps the map small; a forgotten entry is rendered again.
    if (m_entries.size() >= kMaximumEntries && !m_entries.contains(key)) m_entries.clear();
    // Storing an existing key only overwrites its clipping flag and never clears the map.
    m_entries[key] = isClipped;
}

void RenderCache::removeAll() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

VQTextRenderer::VQTextRenderer(std::filesystem::path temporaryDirectory)
    : m_temporaryDirectory(std::move(temporaryDirectory)) {}

// Appends width, height and dpi in plainDescription form, plus "-forceCenter" when centred, to the
// HTML and hashes the result; 50 x 20 mm at 300 dpi appends "-50.0-20.0-300.0".
std::string VQTextRenderer::keyFromHTML(std::string_view html, SizeMM size, double dpi, TextPlacement placement) const {
    std::string text(html);
    text += "-" + plainDescription(size.width) + "-" + plainDescription(size.height) + "-" + plainDescription(dpi);
    // Centred text is a different picture of the same request; it must not share its file.
    if (placement == TextPlacement::forceCenter) text += "-forceCenter";
    // The key text ends at its first NUL byte, as a C string would.
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return hashedKey(text);
}

// The PNG for a key lives in the temporary directory under the key's name.
std::filesystem::path VQTextRenderer::fileForKey(const std::string& key) const {
    return m_temporaryDirectory / (key + ".png");
}

// Converts millimetres to pixels at the given dpi and rounds half away from zero in single
// precision; 25.4 mm at 300 dpi gives 300, and 0.1 mm at 300 dpi gives 1.18, which rounds to 1.
double VQTextRenderer::mmToPointsFloat(double millimetres, double dpi) {
    return static_cast<double>(std::roundf(static_cast<float>(millimetres * (dpi / 25.4))));
}

PixelSize VQTextRenderer::mmToPoints(SizeMM size, double dpi) {
    return PixelSize{mmToPointsFloat(size.width, dpi), mmToPointsFloat(size.height, dpi)};
}

RenderInputProblem VQTextRenderer::checkInput(SizeMM size, double dpi) {
    // The negated comparisons also catch NaN: a NaN width fails > 0 and is reported as not
    // positive.
    if (!(size.width > 0) || !(size.height > 0)) return RenderInputProblem::sizeNotPositive;
    if (!std::isfinite(size.width) || !std::isfinite(size.height)) return RenderInputProblem::tooLarge;
    if (!std::isfinite(dpi) || !(dpi > 0)) return RenderInputProblem::resolutionInvalid;
    const PixelSize pixels = mmToPoints(size, dpi);
    // Written as !(x <= limit) so that a NaN pixel count also counts as too large.
    if (!(pixels.width <= kMaximumPixelsPerSide) || !(pixels.height <= kMaximumPixelsPerSide))
        return RenderInputProblem::tooLarge;
    // A box smaller than half a pixel has no pixels to hold a PNG.
    if (pixels.width < 1 || pixels.height < 1) return RenderInputProblem::sizeNotPositive;
    return RenderInputProblem::none;
}

// Imports the HTML and sets paragraph spacing before and after to 0.01 on every run; a failed
// import is logged and returns nothing.
std::optional<StyledText> VQTextRenderer::attributedStringFromHTML(std::string_view html) {
    std::optional<StyledText> text = HTMLImporter::import(html);
    if (!text) {
        log::error("Could not create attributed string from html {}: {}.", html, "(null)");
        return std::nullopt;
    }
    for (auto& run : text->runs()) {
        run.paragraph.paragraphSpacing = 0.01;
        run.paragraph.paragraphSpacingBefore = 0.01;
    }
    return text;
}

double VQTextRenderer::defaultDPI() {
    // Measured once per process, with thread-safe static initialisation: a 10 mm span's point size
    // converted back to a resolution, so 28.35 points gives 72 dpi. If the import fails or yields
    // no run, HTMLImporter::kPointsPerInch is used.
    static const double measured = [] {
        const auto text = attributedStringFromHTML("<html><span style='font-size:10mm'>example</span></html>");
        if (!text || !text->firstRun()) return HTMLImporter::kPointsPerInch;
        return text->firstRun()->character.font.pointSize / 10 * 25.4;
    }();
    return measured;
}

// Imports the HTML, then overrides the result from the raw source. A font-family declaration, the
// exact bold and italic declarations and a millimetre line-height become one font and one
// paragraph style across the whole text.
std::optional<StyledText> VQTextRenderer::applyEvilLineHeightHack(std::string_view html, double,
                                                                  TextPlacement placement) {
    std::optional<StyledText> text = attributedStringFromHTML(html);

    // The family named in the first span's style is set over the whole text; bold and italic only
    // come from the exact declarations, so any other weight or slant falls back to regular.
    if (text && !text->empty() && text->firstRun()) {
        // The greedy .* makes the match use the last "font-family:" on a line that contains "span"
        // and has a ';' after it, capturing up to that next ';'.
        const auto captured = firstCapture("span.*font-family:(.*?);", html);
        if (captured && !captured->empty()) {
            std::string name;
            // Quotes are removed anywhere in the trimmed name, so " 'Open Sans'" becomes "Open
            // Sans".
            for (char c : trimmed(*captured)) {
                if (c != '"' && c != '\'') name.push_back(c);
            }
            // An unknown family leaves the imported fonts unchanged.
            if (auto found = fonts::findFont(name)) {
                FontSpec font{found->family, text->firstRun()->character.font.pointSize, found->weight, found->slant};
                // Bold and italic are found only as these exact substrings anywhere in the HTML.
                // The requested face is used only when fonts::hasFace confirms it; otherwise the
                // found face's own weight and slant stay.
                const bool bold = html.find("font-weight: bold;") != std::string_view::npos;
                const bool italic = html.find("font-style: italic;") != std::string_view::npos;
                if (bold || italic) {
                    const FontWeight weight = bold ? FontWeight::bold : FontWeight::regular;
                    const FontSlant slant = italic ? FontSlant::italic : FontSlant::upright;
                    if (fonts::hasFace(found->family, weight, slant)) {
                        font.weight = weight;
                        font.slant = slant;
                    }
                }
                text->setFontOverAll(font);
            }
        }
    }

    // Dropped before layout and before prepare counts line feeds.
    if (text) text->removeTrailingLineFeed();
    if (!text || text->empty()) return text;

    // The greedy (.*) runs to the last "mm;" on the line, and leadingFloat keeps only the number
    // at its start, so "line-height: 5.5mm;" gives 5.5.
    const auto lineHeightCapture = firstCapture("line-height: (.*)mm;", html);
    double lineHeight = 0;
    if (lineHeightCapture) {
        const float millimetres = leadingFloat(*lineHeightCapture);
        // For example, at 72 dpi, 5.5 mm is 15.59 points, which rounds to 16, and 16 × 1.3333
        // gives a line height of 21.33.
        const double rounded = mmToPointsFloat(millimetres, defaultDPI());
        lineHeight = 1.3333 * rounded;
        log::debug("{:.2f}, {:.2f}, {:.2f}, {:.2f}", millimetres, rounded, lineHeight, defaultDPI());
    }

    // The first run's style, changed below, is spread over the whole text in the centred case and
    // the line-height case.
    ParagraphStyle style = text->firstRun()->paragraph;
    if (placement == TextPlacement::forceCenter) {
        // Centred text drops line spacing, the minimum line height and paragraph spacing whether
        // or not a line height was given; the maximum line height is kept.
        style.lineSpacing = 0;
        style.minimumLineHeight = 0;
        style.paragraphSpacing = 0;
        style.paragraphSpacingBefore = 0;
        text->setParagraphStyleOverAll(style);
        return text;
    }
    // Without a line-height declaration, the imported paragraph styles stay as they are.
    if (!lineHeightCapture) {
        log::debug("LINE HEIGHT {:.2f}", 0.0);
        return text;
    }
    log::debug("LINE HEIGHT {:.2f}", lineHeight);
    // A line height of 0 leaves the styles alone. Otherwise the minimum and maximum are both set
    // to it, which fixes every line to exactly that height.
    if (lineHeight != 0) {
        style.minimumLineHeight = lineHeight;
        style.maximumLineHeight = lineHeight;
        style.paragraphSpacing = 0;
        style.paragraphSpacingBefore = 0;
        text->setParagraphStyleOverAll(style);
    }
    return text;
}

// Converts the pixel box to layout points with s = default dpi / target dpi, so at 300 dpi with a
// default of 72, s = 0.24 and a 600-pixel box is 144 points wide. Flowing text is laid out in the
// box width and that layout is reused for drawing. Centred text is first measured unwrapped, then
// laid out again in the box width.
std::unique_ptr<VQTextRenderer::PreparedText> VQTextRenderer::prepare(const StyledText& source, PixelSize totalSize,
                                                                      double dpi, TextPlacement placement) {
    auto prepared = std::make_unique<PreparedText>();
    prepared->totalSize = totalSize;
    const double s = defaultDPI() / dpi;
    prepared->scale = s;
    const double boxWidth = totalSize.width * s;
    double boxHeight = totalSize.height * s;

    // Measure in the box width, or unconstrained when centring; an empty text measures nothing.
    StyledText text = source;
    double boundsWidth = 0;
    double boundsHeight = 0;
    const bool forceCenter = placement == TextPlacement::forceCenter;
    if (!text.empty()) {
        if (forceCenter) {
            TextLayout measured(text, kMeasureLimit);
            boundsWidth = measured.width();
            boundsHeight = measured.height();
        } else {
            prepared->layout = std::make_unique<TextLayout>(text, boxWidth);
            boundsWidth = prepared->layout->width();
            boundsHeight = prepared->layout->height();
        }
    }
    const bool wasEmpty = text.empty();
    // An empty text gets a single space so the metrics below read a run's font; no layout is made
    // for it, so nothing is drawn.
    if (wasEmpty) text.setString(" ");

    double top = 0;
    if (forceCenter) {
        const FontMetrics metrics = TextLayout::metrics(text.firstRun()->character.font);
        // Centres the block vertically, then shifts by a quarter of half the x-height minus the
        // glyph box bottom. A box of 100, text of 40, x-height of 10 and minimum y of -5 give (100
        // - 40 - 10 × 0.5) × 0.5 = 27.5; flowing text starts at 0.
        top = (boxHeight - boundsHeight - (metrics.xHeight * 0.5 - metrics.glyphBoxMinimumY) * 0.5) * 0.5;
        boxHeight = boxHeight + boundsHeight * 0.5;
    }
    prepared->drawTop = top;
    if (!prepared->layout && !wasEmpty) prepared->layout = std::make_unique<TextLayout>(text, boxWidth);

    if (forceCenter) {
        // Centred text counts as clipped when its unwrapped width exceeds the box, or its height
        // exceeds the enlarged box height.
        prepared->isClipped = boxWidth < boundsWidth || boxHeight < boundsHeight;
    } else {
        // pieces is the number of line feeds plus one. Two '\n' give 3 pieces and a factor of 1 -
        // 0.05/3 ≈ 0.983, so the text may be about 1.7 % taller than the box before it counts as
        // clipped.
        size_t pieces = 1;
        for (char c : text.string()) pieces += c == '\n' ? 1 : 0;
        // The allowance shrinks from 5 % for one line towards nothing for many lines.
        const float factor = static_cast<float>(1.0 - 0.05 / static_cast<double>(pieces));
        prepared->isClipped = boundsWidth > boxWidth || factor * boundsHeight > boxHeight;
    }
    return prepared;
}

// Draws rect, one horizontal band of the whole image, into a new ARGB surface the size of rect.
// The slice points at the surface's pixels and shares ownership of the surface through owner, so
// the bytes live as long as the slice holds it.
std::optional<RasterSlice> VQTextRenderer::newImageOfText(const PreparedText& text, const PixelRect& rect,
                                                          bool* isClipped) {
    const int width = static_cast<int>(rect.width);
    const int height = static_cast<int>(rect.height);
    // A rect that truncates to zero or negative size yields no slice.
    if (width <= 0 || height <= 0) {
        log::error("Error creating context.");
        return std::nullopt;
    }
    std::shared_ptr<cairo_surface_t> owner(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height),
                                           cairo_surface_destroy);
    cairo_surface_t* surface = owner.get();
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        log::error("Error creating context.");
        return std::nullopt;
    }

    // With no layout, as for empty text, the slice stays transparent because a new image surface
    // starts cleared.
    if (text.layout) {
        const CPtr<cairo_t, cairo_destroy> cairo(cairo_create(surface));
        cairo_set_antialias(cairo.get(), CAIRO_ANTIALIAS_GRAY);
        // Layout point (u, v) lands on whole-image pixel (u / s, v / s); the slice starts at rect.y.
        cairo_translate(cairo.get(), static_cast<double>(-rect.x), static_cast<double>(-rect.y));
        cairo_scale(cairo.get(), 1 / text.scale, 1 / text.scale);
        // The band in layout points: rows 100..200 at s = 0.24 are layout 24..48, and draw skips
        // lines outside that band.
        const double visibleTop = static_cast<double>(rect.y) * text.scale;
        const double visibleBottom = static_cast<double>(rect.y + rect.height) * text.scale;
        text.layout->draw(cairo.get(), 0, text.drawTop, visibleTop, visibleBottom);
    }
    // Flushing before the data pointer is read makes the drawn pixels visible in memory.
    cairo_surface_flush(surface);
    if (isClipped) *isClipped = text.isClipped;

    RasterSlice slice;
    slice.width = width;
    slice.height = height;
    slice.stride = cairo_image_surface_get_stride(surface);
    // Four bytes per pixel, in Cairo's premultiplied ARGB32 layout.
    slice.componentsPerPixel = 4;
    slice.bytes = cairo_image_surface_get_data(surface);
    slice.owner = owner;
    return slice;
}

// Calls returnBlock exactly once when one is given. It passes nothing on invalid input, and the
// cached file with its flag on a cache hit. Otherwise it passes the written file, or nothing when
// writing failed, together with the clipping flag.
void VQTextRenderer::imageFromHTML(std::string_view html, SizeMM size, double dpi, TextPlacement placement,
                                   const ReturnBlock& returnBlock) const {
    if (!returnBlock) return;
    if (checkInput(size, dpi) != RenderInputProblem::none) {
        log::error("Refusing to render a text box of {} x {} mm at {} dpi", size.width, size.height, dpi);
        returnBlock(std::nullopt, false);
        return;
    }
    const std::string key = keyFromHTML(html, size, dpi, placement);
    const std::filesystem::path file = fileForKey(key);
    // A cache entry counts only while its file exists; a missing file is rendered again and its
    // entry overwritten.
    if (const auto cached = cache().find(key)) {
        std::error_code error;
        if (std::filesystem::is_regular_file(file, error)) {
            returnBlock(file, *cached);
            return;
        }
    }

    const PixelSize pixels = mmToPoints(size, dpi);
    // A failed import renders an empty text, which writes a transparent image of the box size.
    const StyledText text = applyEvilLineHeightHack(html, dpi, placement).value_or(StyledText());
    const auto prepared = prepare(text, pixels, dpi, placement);

    bool isClipped = false;
    // The writer requests slices by rect. Every slice draws from the same prepared layout, and the
    // clipping flag is ORed across all of them.
    const bool written = VQStreamingPNGWriter::writePNG(file, PixelSizeRequest{pixels.width, pixels.height},
                                                        [&](const PixelRect& rect) -> std::optional<RasterSlice> {
                                                            bool sliceClipped = false;
                                                            auto slice = newImageOfText(*prepared, rect, &sliceClipped);
                                                            isClipped = isClipped || sliceClipped;
                                                            return slice;
                                                        });
    // The clipping flag is stored under the key whether or not the write succeeded.
    cache().store(key, isClipped);
    returnBlock(written ? std::optional<std::filesystem::path>(file) : std::nullopt, isClipped);
}

}  // namespace pp
