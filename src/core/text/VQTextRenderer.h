#pragma once

#include "base/Geometry.h"

// Renders an HTML text box into a PNG file of an exact physical size at a resolution, and tells
// whether the text overflows the box. The HTML is imported into styled text, its fonts, line
// heights and paragraph spacing are normalised, and the text is laid out once and drawn slice by
// slice through the streaming PNG writer, so only one slice of pixels exists at a time. Identical
// requests are answered from a process-wide cache without rendering again.
//
// Any thread may call it; each call runs entirely on the calling thread (the HTML import too).

#include "core/text/StreamingPNGWriter.h"
#include "core/text/StyledText.h"
#include "core/text/TextLayout.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pp {

// A box size in millimetres.
struct SizeMM {
    double width = 0;
    double height = 0;
};

// How the text sits in its box: flowing from the top with the CSS line heights, or centred
// vertically with the CSS line heights ignored.
enum class TextPlacement { flowing, forceCenter };

enum class Clipping { notClipped, clipped };

// Why a render request cannot be carried out.
enum class RenderInputProblem { none, sizeNotPositive, resolutionInvalid, tooLarge };

// A renderer's map from cache key to the overflow flag of the rendered file. Thread-safe. It may
// forget entries at any time; a forgotten entry only costs a new rendering.
class RenderCache {
public:
    static constexpr size_t kMaximumEntries = 4096;
    std::optional<bool> find(const std::string& key) const;
    void store(const std::string& key, bool isClipped);
    void removeAll();

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, bool> m_entries;
};

class VQTextRenderer {
public:
    // The largest width or height rendered, in pixels; larger requests are refused.
    static constexpr double kMaximumPixelsPerSide = 30000;

    using ReturnBlock = std::function<void(const std::optional<std::filesystem::path>& file, bool isClipped)>;

    // Rendered files go into `temporaryDirectory` (private to the application).
    explicit VQTextRenderer(std::filesystem::path temporaryDirectory);

    // Renders (or finds in the cache) and calls the block exactly once before returning, on the
    // calling thread. No file when the input is refused (see `checkInput`) or the write failed.
    void imageFromHTML(std::string_view html, SizeMM size, double dpi, TextPlacement placement,
                       const ReturnBlock& returnBlock) const;

    // The hashed "<html>-<width>-<height>-<dpi>", with "-forceCenter" appended for centred text.
    std::string keyFromHTML(std::string_view html, SizeMM size, double dpi,
                            TextPlacement placement = TextPlacement::flowing) const;
    std::filesystem::path fileForKey(const std::string& key) const;

    // Sizes must be greater than 0, the resolution finite and greater than 0, and the image at
    // most 30000 pixels on either side.
    static RenderInputProblem checkInput(SizeMM size, double dpi);

    // The importer's styled text with every paragraph spacing set to 0.01 layout points; none
    // when the HTML yields no document.
    static std::optional<StyledText> attributedStringFromHTML(std::string_view html);
    // Layout points per inch of the importer, measured once.
    static double defaultDPI();
    // The imported text normalised for rendering (font family, line height, trailing line feed).
    static std::optional<StyledText> applyEvilLineHeightHack(std::string_view html, double dpi,
                                                             TextPlacement placement);

    static PixelSize mmToPoints(SizeMM size, double dpi);
    static double mmToPointsFloat(double millimetres, double dpi);
    // Lay out from line-fragment origins and include the font's leading.
    static int drawingOptions() { return 3; }
    // What this renderer rendered into its directory (the container has one renderer).
    RenderCache& cache() const { return m_cache; }

    // The text prepared for drawing a whole image of `totalSize` pixels: the layout, its measured
    // bounds and the overflow flag.
    struct PreparedText {
        std::unique_ptr<TextLayout> layout;
        PixelSize totalSize;
        double scale = 1;    // Layout points per pixel.
        double drawTop = 0;  // Top of the drawing rectangle in layout points.
        bool isClipped = false;
    };
    static std::unique_ptr<PreparedText> prepare(const StyledText& text, PixelSize totalSize, double dpi,
                                                 TextPlacement placement);
    // Draws the slice `rect` of the whole image into a new raster; none when no raster can be made.
    static std::optional<RasterSlice> newImageOfText(const PreparedText& text, const PixelRect& rect, bool* isClipped);

private:
    std::filesystem::path m_temporaryDirectory;
    mutable RenderCache m_cache;
};

}  // namespace pp
