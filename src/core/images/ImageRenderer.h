#pragma once

// Makes renditions: decodes a picture with shrink-on-load, turns it upright by its EXIF
// orientation, never enlarges it, and writes JPEG at quality 95 (or PNG for a PNG source when
// asked) with the metadata carried over: both orientation tags set to 1 and the TIFF software
// field naming this application. The file is written under a temporary name and moved into place,
// so the destination appears complete or not at all. Stateless; any thread.

#include "base/Result.h"
#include "core/images/ImageCodecs.h"
#include "core/images/ImageError.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace pp {

enum class KeepPng { no, yes };

// A rectangle of a picture's file in its own pixels (before the orientation turns it).
struct CropRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const CropRect&) const = default;
};

// A picture file opened with the image reader: its header was read, nothing was decoded.
struct OpenedImage {
    // Fails with `couldNotCreateSource` when no loader accepts the file.
    static Result<OpenedImage, ImageRendererError> open(const std::filesystem::path& file);

    std::filesystem::path file;
    codecs::ImageProperties properties;
};

class ImageRenderer {
public:
    // The maximum pixel size that means "no limit".
    static constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

    // `temporaryDirectory` holds the file while it is written; `software` is "<name> <version>".
    ImageRenderer(std::filesystem::path temporaryDirectory, std::string software);

    // `orientation`, when given, turns the pixels in place of the file's own EXIF orientation, and
    // `crop` keeps only that part of the file (limited to the picture, before it is turned): photo
    // catalogues keep a picture's rotation and crop apart from its file.
    Result<void, ImageError> render(const OpenedImage& source, const std::filesystem::path& destination,
                                    KeepPng keepPng, int64_t maxPixelSize,
                                    std::optional<int> orientation = std::nullopt,
                                    std::optional<CropRect> crop = std::nullopt) const;

private:
    std::filesystem::path m_temporaryDirectory;
    std::string m_software;
};

}  // namespace pp
