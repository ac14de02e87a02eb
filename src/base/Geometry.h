#pragma once

// Sizes shared by the image and text pipelines.

namespace pp {

// A size in pixels; fractional where a physical size was converted.
struct PixelSize {
    double width = 0;
    double height = 0;
};

}  // namespace pp
