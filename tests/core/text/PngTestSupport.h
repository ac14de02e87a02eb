#pragma once

// Decoding PNG files with libpng for the text tests: an independent reader of what we write.

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace pp::test {

struct DecodedImage {
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint8_t> rgba;

    uint8_t alphaAt(int64_t x, int64_t y) const { return rgba[(y * width + x) * 4 + 3]; }

    // Rows and columns that hold any ink (alpha above zero); none for a transparent image.
    struct Bounds {
        int64_t top, bottom, left, right;  // Inclusive.
    };
    std::optional<Bounds> inkBounds() const {
        std::optional<Bounds> bounds;
        for (int64_t y = 0; y < height; ++y) {
            for (int64_t x = 0; x < width; ++x) {
                if (alphaAt(x, y) == 0) continue;
                if (!bounds) bounds = Bounds{y, y, x, x};
                bounds->top = std::min(bounds->top, y);
                bounds->bottom = std::max(bounds->bottom, y);
                bounds->left = std::min(bounds->left, x);
                bounds->right = std::max(bounds->right, x);
            }
        }
        return bounds;
    }
};

inline std::optional<DecodedImage> decodePNG(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    DecodedImage decoded;
    decoded.width = image.width;
    decoded.height = image.height;
    decoded.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return decoded;
}

}  // namespace pp::test
