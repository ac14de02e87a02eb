#pragma once

// The picture codecs (libvips): start-up, which files count as pictures, and reading a picture's
// header (size, orientation, capture date) without decoding its pixels. Any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pp::codecs {

// Starts libvips once per process: two worker threads, no operation cache (files change under
// us), loaders marked untrusted blocked. Every entry point below calls it.
void ensureStarted();

// Pictures are files whose name maps to an image content type that a trusted libvips loader
// reads. Decided from the name alone; content types containing "nikon" never count.
bool isPictureFile(const std::filesystem::path& path);

// The content type name of a file as guessed from its name ("image/jpeg").
std::string contentTypeName(const std::filesystem::path& path);

// Larger pictures are refused before decoding so that a hostile file cannot exhaust memory.
inline constexpr int64_t kMaximumPixelCount = 200'000'000;

struct ImageProperties {
    int width = 0;
    int height = 0;
    int orientation = 0;  // EXIF orientation, 0 when absent
    std::optional<std::string> exifDateTimeOriginal;
    std::string loader;  // libvips loader name, "pngload" for PNG
};

// The header of image 0, or none when no loader accepts the file.
std::optional<ImageProperties> readProperties(const std::filesystem::path& path);

// Pixel width and height of a picture file as stored (not turned), or none.
std::optional<std::pair<int, int>> pixelSize(const std::filesystem::path& path);

}  // namespace pp::codecs
