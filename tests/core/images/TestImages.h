/*
 * Every writer starts from gradient(), which starts the codecs before it builds the picture. The
 * WebP and HEIC writers report support as a bool instead of throwing, while inspect and readBytes
 * read results back for assertions.
 */
#pragma once

// Picture files made by the tests with libvips: JPEGs with any EXIF orientation and capture date,
// PNGs with alpha, WebP and HEIC when this libvips writes them, and broken files.

#include "core/images/ImageCodecs.h"

#include <vips/vips8>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace pp::test {

inline vips::VImage gradient(int width, int height, int bands = 3) {
    codecs::ensureStarted();
    // A picture with some structure, so that codecs have real work to do.
    auto x = vips::VImage::xyz(width, height);
    // Each pixel is x scaled up to about 255 across the width plus y scaled up to about 128 down
    // the height. max(1, ...) keeps a zero size from dividing by zero.
    auto image = (x[0] * (255.0 / std::max(1, width)) + x[1] * (128.0 / std::max(1, height)));
    // Three bands are built from one ramp at different strengths so that the channels differ; the
    // third is offset by 40.
    vips::VImage result = vips::VImage::bandjoin(std::vector<vips::VImage>{image, image * 0.5, image * 0.25 + 40});
    // With four bands, a constant 128 band is added as alpha.
    if (bands == 4) result = result.bandjoin_const({128});
    // Cast to 8-bit and tagged sRGB so that the savers treat the bands as colour.
    return result.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

inline void writeJpeg(const std::filesystem::path& file, int width, int height, int orientation = 0,
                      std::optional<std::string> exifDate = std::nullopt) {
    // copy() gives an image of its own whose metadata can be set.
    auto image = gradient(width, height).copy();
    // An orientation of 0 writes no orientation tag.
    if (orientation) image.set("orientation", orientation);
    if (exifDate) image.set("exif-ifd2-DateTimeOriginal", exifDate->c_str());
    image.jpegsave(file.c_str(), vips::VImage::option()->set("Q", 90));
}

inline void writePng(const std::filesystem::path& file, int width, int height, int bands = 4) {
    gradient(width, height, bands).pngsave(file.c_str());
}

inline bool writeWebp(const std::filesystem::path& file, int width, int height) {
    try {
        gradient(width, height).webpsave(file.c_str());
        return true;
    } catch (const vips::VError&) {
        // Clears the libvips error buffer so that a later failure's message is not mixed with this
        // one.
        vips_error_clear();
        return false;
    }
}

inline bool writeHeic(const std::filesystem::path& file, int width, int height) {
    try {
        gradient(width, height)
            .heifsave(file.c_str(), vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
        // Some builds write but cannot read HEVC back; only count it when it loads.
        return codecs::readProperties(file).has_value();
    } catch (const vips::VError&) {
        vips_error_clear();
        return false;
    }
}

inline void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string readBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small JPEG whose frame header claims width × height: the header reads, the pixels do not exist.
inline void writeJpegClaimingSize(const std::filesystem::path& file, int width, int height) {
    auto scratch = file;
    scratch += ".small.jpg";
    writeJpeg(scratch, 16, 16);
    std::string bytes = readBytes(scratch);
    std::filesystem::remove(scratch);
    // Looks for the first JPEG start-of-frame marker: 0xFF followed by 0xC0 to 0xCF, except 0xC4,
    // 0xC8 and 0xCC, which share that range but are not frame headers. The i + 8 bound keeps the
    // four writes inside the data.
    for (size_t i = 0; i + 8 < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) == 0xFF && (static_cast<unsigned char>(bytes[i + 1]) & 0xF0) == 0xC0 &&
            static_cast<unsigned char>(bytes[i + 1]) != 0xC4 && static_cast<unsigned char>(bytes[i + 1]) != 0xC8 &&
            static_cast<unsigned char>(bytes[i + 1]) != 0xCC) {
            // In a frame header, the two-byte length and one-byte precision come first, then
            // height and width as big-endian 16-bit values, so sizes above 65535 are cut to their
            // low 16 bits.
            bytes[i + 5] = static_cast<char>(height >> 8);
            bytes[i + 6] = static_cast<char>(height & 0xFF);
            bytes[i + 7] = static_cast<char>(width >> 8);
            bytes[i + 8] = static_cast<char>(width & 0xFF);
            break;
        }
    }
    writeBytes(file, bytes);
}

struct Rendition {
    int width = 0;
    int height = 0;
    std::string loader;
    // -1 means the file has no orientation field.
    int orientation = -1;
    std::string tiffOrientation;
    std::string software;
};

inline std::optional<Rendition> inspect(const std::filesystem::path& file) {
    try {
        auto image = vips::VImage::new_from_file(file.c_str());
        // vips-loader names the loader that decoded the file, which shows the file's real format.
        Rendition rendition{image.width(), image.height(), image.get_string("vips-loader")};
        if (image.get_typeof("orientation")) rendition.orientation = image.get_int("orientation");
        if (image.get_typeof("exif-ifd0-Orientation"))
            rendition.tiffOrientation = image.get_string("exif-ifd0-Orientation");
        if (image.get_typeof("exif-ifd0-Software")) rendition.software = image.get_string("exif-ifd0-Software");
        return rendition;
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

}  // namespace pp::test
