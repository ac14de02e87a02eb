#include "core/images/ImageRenderer.h"

#include "base/GObjectPtr.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pp {
namespace {

std::string upperUuid() {
    GCharPtr uuid(g_uuid_string_random());
    std::string text = uuid.get();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// Moves the finished file over the destination. A rename cannot cross file systems; then the
// bytes are copied next to the destination first, so the destination still appears at once.
Result<void, ImageError> moveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    if (errno != EXDEV) {
        std::string message = std::strerror(errno);
        return fail(ImageError::system("Could not move rendition into place: " + message));
    }
    std::error_code error;
    auto nearby = to.parent_path() / ("." + upperUuid());
    std::filesystem::copy_file(from, nearby, error);
    std::filesystem::remove(from, error);
    if (::rename(nearby.c_str(), to.c_str()) != 0) {
        std::string message = std::strerror(errno);
        std::filesystem::remove(nearby, error);
        return fail(ImageError::system("Could not move rendition into place: " + message));
    }
    return {};
}

}  // namespace

Result<OpenedImage, ImageRendererError> OpenedImage::open(const std::filesystem::path& file) {
    auto properties = codecs::readProperties(file);
    if (!properties) return fail(ImageRendererError::couldNotCreateSource);
    return OpenedImage{file, std::move(*properties)};
}

ImageRenderer::ImageRenderer(std::filesystem::path temporaryDirectory, std::string software)
    : m_temporaryDirectory(std::move(temporaryDirectory)), m_software(std::move(software)) {}

Result<void, ImageError> ImageRenderer::render(const OpenedImage& source, const std::filesystem::path& destination,
                                               KeepPng keepPng, int64_t maxPixelSize, std::optional<int> orientation,
                                               std::optional<CropRect> crop) const {
    codecs::ensureStarted();
    const auto& properties = source.properties;
    if (properties.width <= 0 || properties.height <= 0)
        return fail(ImageError::of(ImageRendererError::couldNotCreateResizedImage));
    // Refused before any pixel is decoded: a hostile header must not make us allocate gigabytes.
    if (static_cast<int64_t>(properties.width) * properties.height > codecs::kMaximumPixelCount) {
        return fail(ImageError::of(ImageRendererError::couldNotCreateResizedImage));
    }
    const bool writePng = keepPng == KeepPng::yes && properties.loader.rfind("pngload", 0) == 0;

    // The box is square, so the longer side ends at the limit; "down" never enlarges.
    const int box = static_cast<int>(std::clamp<int64_t>(maxPixelSize, 1, VIPS_MAX_COORD));
    if (crop) {
        // Limited to the picture; a crop that leaves nothing of it is no crop.
        const int left = std::clamp(crop->left, 0, properties.width);
        const int top = std::clamp(crop->top, 0, properties.height);
        const int right = std::clamp(crop->left + std::max(crop->width, 0), left, properties.width);
        const int bottom = std::clamp(crop->top + std::max(crop->height, 0), top, properties.height);
        crop = CropRect{left, top, right - left, bottom - top};
        if (crop->width == 0 || crop->height == 0 || *crop == CropRect{0, 0, properties.width, properties.height}) {
            crop.reset();
        }
    }
    vips::VImage scaled;
    try {
        auto options = vips::VImage::option()->set("height", box)->set("size", VIPS_SIZE_DOWN);
        if (orientation || crop) options->set("no_rotate", true);
        if (crop) {
            // The file is decoded as stored (not turned), cut, and then scaled.
            auto whole = vips::VImage::new_from_file(source.file.c_str(),
                                                     vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
            scaled = whole.extract_area(crop->left, crop->top, crop->width, crop->height).thumbnail_image(box, options);
            if (!orientation)
                orientation = whole.get_typeof(VIPS_META_ORIENTATION) ? whole.get_int(VIPS_META_ORIENTATION) : 1;
        } else {
            scaled = vips::VImage::thumbnail(source.file.c_str(), box, options);
        }
        if (orientation) {
            // The box is square, so turning after scaling keeps the longer side at the limit.
            scaled = scaled.copy();
            scaled.set(VIPS_META_ORIENTATION, std::clamp(*orientation, 1, 8));
            scaled = scaled.autorot();
        }
    } catch (const vips::VError&) {
        vips_error_clear();
        return fail(ImageError::of(ImageRendererError::couldNotCreateResizedImage));
    }

    // The pixels are upright now, so both orientation tags say so.
    scaled = scaled.copy();
    scaled.set(VIPS_META_ORIENTATION, 1);
    scaled.set("exif-ifd0-Orientation", "1");
    scaled.set("exif-ifd0-Software", m_software.c_str());

    const auto temporary = m_temporaryDirectory / upperUuid();
    {
        int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (descriptor < 0) return fail(ImageError::of(ImageRendererError::couldNotCreateDestination));
        ::close(descriptor);
    }
    try {
        if (writePng) {
            scaled.pngsave(temporary.c_str());
        } else {
            scaled.jpegsave(temporary.c_str(), vips::VImage::option()->set("Q", 95));
        }
    } catch (const vips::VError&) {
        vips_error_clear();
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return fail(ImageError::of(ImageRendererError::failedWriting));
    }
    return moveIntoPlace(temporary, destination);
}

}  // namespace pp
