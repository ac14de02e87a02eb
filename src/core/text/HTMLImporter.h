#pragma once

// Imports an HTML fragment with inline CSS into styled text. Lengths become layout points at
// 96 per inch (CSS absolute units: 1 in = 96 px = 72 pt), so a font size of 10 mm is 37.8 points.
//
// Understood: paragraphs and blocks (<p>, <div>, headings, list items, <br>), <b>/<strong>,
// <i>/<em>, <u>, <s>, <font color face>, and the inline style properties font-size, font-family,
// font-weight, font-style, line-height, text-align, color, text-decoration and letter-spacing in
// mm, cm, in, pt, pc, px, em, rem and %. Unknown markup degrades to its text; scripts, styles,
// images and other embedded content are dropped, never fetched or run.
//
// Runs on the calling thread; safe to call from several threads at once.

#include "core/text/StyledText.h"

#include <optional>
#include <string_view>

namespace pp {

class HTMLImporter {
public:
    // Layout points per inch of the importer (CSS pixels).
    static constexpr double kPointsPerInch = 96.0;

    // None when the parser yields no document (for example for empty input).
    static std::optional<StyledText> import(std::string_view html);

    // A CSS length in layout points; `reference` is what em and % are relative to. None for
    // values without a known unit (except 0) and for text that is not a number.
    static std::optional<double> parseLength(std::string_view value, double reference);
    static std::optional<TextColor> parseColor(std::string_view value);
};

}  // namespace pp
