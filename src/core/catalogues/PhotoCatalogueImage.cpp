/*
 * Presents one catalogue picture as an Image: its identifier, name, size and modification time
 * come from the CataloguePicture it holds, never from its file. Renditions are cached in a folder
 * named by a hash of the picture's identity and edit state. They are made on the thumbnail queue
 * by renderFrom, which applies the catalogue's orientation and crop only when it renders from the
 * catalogue's own file. renderScaled answers on that queue, while copyRetainableImage answers on
 * the main queue.
 */
#include "core/catalogues/PhotoCatalogueImage.h"

#include "base/CPtr.h"
#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Text.h"
#include "base/Try.h"
#include "core/images/ImageIdentifier.h"
#include "core/images/ImageLibraryContext.h"

#include <glib.h>

namespace pp {

PhotoCatalogueImage::PhotoCatalogueImage(std::shared_ptr<ImageLibraryContext> context, CataloguePicture picture)
    : Image(std::move(context)), m_picture(std::move(picture)) {}

// The date sits between the prefix and the local identifier; the source's image lookup joins
// everything from the third component on to find the picture again.
std::string PhotoCatalogueImage::identifier() const {
    return identifier::join(
        {identifier::kPhotoKitSourcePrefix, identifier::floatingText(m_picture.date), m_picture.localIdentifier});
}

// Formats the capture time in local time as month, day, year, hours and minutes; a time that
// cannot be converted or formatted gives an empty name.
std::string PhotoCatalogueImage::name() {
    using DateTime = CPtr<GDateTime, g_date_time_unref>;
    DateTime time(g_date_time_new_from_unix_local(static_cast<gint64>(m_picture.date)));
    if (!time) return {};
    GCharPtr text(g_date_time_format(time.get(), "%b %e, %Y %H:%M"));
    if (!text) return {};
    std::string name = text.get();
    // "%e" pads single-digit days with a space.
    if (auto doubled = name.find("  "); doubled != std::string::npos) name.erase(doubled, 1);
    return name;
}

PixelSize PhotoCatalogueImage::size() {
    PixelSize size{static_cast<double>(m_picture.width), static_cast<double>(m_picture.height)};
    if (m_picture.crop)
        size = {static_cast<double>(m_picture.crop->width), static_cast<double>(m_picture.crop->height)};
    // EXIF orientations 5 to 8 turn the picture a quarter, so the sides swap: a 300 × 200 crop
    // with orientation 6 reports 200 × 300.
    if (m_picture.orientation >= 5) std::swap(size.width, size.height);
    return size;
}

int64_t PhotoCatalogueImage::filesize() {
    // The pixels shown, after the catalogue's crop.
    const auto shown = size();
    // Each side is converted to 64 bits before multiplying, so large pictures do not overflow: a
    // 4000 × 3000 picture reports 12000000.
    return static_cast<int64_t>(shown.width) * static_cast<int64_t>(shown.height);
}

std::optional<double> PhotoCatalogueImage::lastModified() {
    // A modification time of zero or below counts as unknown.
    if (m_picture.modified <= 0) return std::nullopt;
    return m_picture.modified;
}

Result<std::filesystem::path, ImageError> PhotoCatalogueImage::cacheURL(int64_t size, RenditionQuality quality,
                                                                        KeepPng keepPng) {
    // A rotation, a crop or an edit in the catalogue gives the picture fresh renditions.
    std::string crop;
    if (const auto& c = m_picture.crop) {
        crop = std::to_string(c->left) + "," + std::to_string(c->top) + "," + std::to_string(c->width) + "," +
               std::to_string(c->height);
    }
    // An uncropped picture contributes an empty crop part. The hashed key names the folder, under
    // which previews and high-quality renditions have their own subfolders, and the file is named
    // by the size: size 512 gives 512 with the extension cacheFileExtension picks.
    const std::string key =
        identifier::join({identifier::kPhotoKitSourcePrefix, identifier::floatingText(m_picture.modified),
                          m_picture.localIdentifier, std::to_string(m_picture.orientation), m_picture.file, crop});
    auto directory = m_context->imagesBaseURL() / hashedKey(key) /
                     (quality == RenditionQuality::preview ? "previews" : "highquality");
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    // A folder that cannot be created fails the lookup, so no caller is handed a path nothing can
    // be written to.
    if (error) return fail(ImageError::system("Could not create cache directory: " + error.message()));
    return directory / (std::to_string(size) + "." + cacheFileExtension(keepPng));
}

Result<void, ImageError> PhotoCatalogueImage::renderFrom(const std::filesystem::path& source,
                                                         const std::filesystem::path& destination, KeepPng keepPng,
                                                         int64_t size) const {
    auto opened = PP_TRY_MAP(OpenedImage::open(source), [](auto error) { return ImageError::of(error); });
    // A cached rendition is cropped and upright already; only the catalogue's own file is cut and
    // turned.
    const bool own = source == m_picture.file;
    const std::optional<int> orientation = own ? std::optional<int>(m_picture.orientation) : std::nullopt;
    const std::optional<CropRect> crop = own ? m_picture.crop : std::nullopt;
    // Errors from opening are mapped to ImageError; the renderer's own result is passed on
    // unchanged.
    return m_context->renderer().render(opened, destination, keepPng, size, orientation, crop);
}

void PhotoCatalogueImage::renderScaled(int64_t size, const std::filesystem::path& destination, KeepPng keepPng,
                                       RenderCompletion completion) {
    // The queued job holds a shared pointer, so the image stays alive until the job has run.
    auto self = std::static_pointer_cast<PhotoCatalogueImage>(shared_from_this());
    m_thumbnailQueue->async([self, size, destination, keepPng, completion = std::move(completion)] {
        // A lookup that succeeds without a path is reported as a missing picture; a failed lookup
        // passes its own error on.
        auto source = self->bestSourceURL(size, keepPng, RenditionQuality::high);
        if (!source) return completion(fail(source.error()));
        if (!source.value()) return completion(fail(ImageError::of(GeneralError::pictureNotExists)));
        auto rendered = self->renderFrom(*source.value(), destination, keepPng, size);
        if (!rendered) return completion(fail(rendered.error()));
        // The completion runs on the thumbnail queue, not the main thread; on success it gets the
        // destination path.
        completion(destination);
    });
}

void PhotoCatalogueImage::copyRetainableImage(const std::filesystem::path& destination,
                                              std::function<void(bool)> completion) {
    // The retained copy shows the picture as the catalogue does, so it is rendered upright at
    // full size rather than copied.
    auto self = std::static_pointer_cast<PhotoCatalogueImage>(shared_from_this());
    m_thumbnailQueue->async([self, destination, completion = std::move(completion)] {
        // kUnlimited keeps the full size, and KeepPng::yes is passed whatever the file's format.
        auto rendered = self->renderFrom(self->m_picture.file, destination, KeepPng::yes, ImageRenderer::kUnlimited);
        if (!rendered) log::error("Error copying file: {}", rendered.error().description());
        // Failure is logged here and reaches the caller only as false, on the main queue.
        mainqueue::post([completion, copied = static_cast<bool>(rendered)] { completion(copied); });
    });
}

}  // namespace pp
