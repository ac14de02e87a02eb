#pragma once

// A picture of the photo catalogue. Everything the page sees about it comes from the catalogue:
// its date (the capture time), its size as displayed (after the catalogue's orientation), and
// width × height as its file size, as for the platform photo library. Renditions are made from
// the catalogue's file for it (the edited or developed copy where there is one), turned by the
// catalogue's orientation rather than the file's own EXIF tag. Any thread.

#include "core/catalogues/PhotoCatalogue.h"
#include "core/images/Image.h"

namespace pp {

class PhotoCatalogueImage : public Image {
public:
    PhotoCatalogueImage(std::shared_ptr<ImageLibraryContext> context, CataloguePicture picture);

    std::string identifier() const override;
    std::optional<std::filesystem::path> url() override { return m_picture.file; }
    std::string name() override;
    std::optional<double> exifDate() override { return m_picture.date; }
    PixelSize size() override;
    int64_t filesize() override;
    std::optional<double> lastModified() override;

    void copyRetainableImage(const std::filesystem::path& destination, std::function<void(bool)> completion) override;
    void renderScaled(int64_t size, const std::filesystem::path& destination, KeepPng keepPng,
                      RenderCompletion completion) override;
    Result<std::filesystem::path, ImageError> cacheURL(int64_t size, RenditionQuality quality,
                                                       KeepPng keepPng) override;

    const CataloguePicture& picture() const { return m_picture; }

private:
    // Renders `source` into `destination`; the catalogue's orientation applies only to its own file.
    Result<void, ImageError> renderFrom(const std::filesystem::path& source, const std::filesystem::path& destination,
                                        KeepPng keepPng, int64_t size) const;

    CataloguePicture m_picture;
};

}  // namespace pp
