#pragma once

#include "base/Geometry.h"

// A picture of any source. The base behaviour works on the picture's file (`url`): name,
// metadata, renditions in the cache and copies for retention. Subclasses give the identifier and
// the file. Picture objects are short-lived: sources make a new one for every lookup.
//
// Threads: any. Renditions of one picture run one at a time on its rendering queue; copies run on
// the worker pool and answer on the main queue.

#include "base/Result.h"
#include "core/images/Cache.h"
#include "core/images/ImageCodecs.h"
#include "core/images/ImageError.h"
#include "core/images/ImageRenderer.h"

#include <nlohmann/json.hpp>

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pp {

class ImageLibraryContext;
class SerialStrand;

enum class RenditionQuality { preview, high };

// Answers the rendition file or an error; runs on the picture's rendering queue.
using RenderCompletion = std::function<void(Result<std::filesystem::path, ImageError>)>;

class Image : public std::enable_shared_from_this<Image> {
public:
    explicit Image(std::shared_ptr<ImageLibraryContext> context);
    virtual ~Image() = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    virtual std::string identifier() const { return {}; }
    virtual std::optional<std::filesystem::path> url() { return std::nullopt; }
    virtual std::string mimeType() const { return "image/jpeg"; }
    virtual std::string name();
    virtual std::optional<codecs::ImageProperties> imageProperties();
    // Seconds since 1970.
    virtual std::optional<double> exifDate();
    virtual PixelSize size();
    virtual int64_t filesize();
    virtual std::optional<double> lastModified();

    virtual void copyRetainableImage(const std::filesystem::path& destination, std::function<void(bool)> completion);
    virtual void renderPreview(int64_t size, const std::filesystem::path& destination, KeepPng keepPng,
                               RenderCompletion completion);
    virtual void renderScaled(int64_t size, const std::filesystem::path& destination, KeepPng keepPng,
                              RenderCompletion completion);
    virtual Result<std::optional<std::filesystem::path>, ImageError> bestSourceURL(int64_t size, KeepPng keepPng,
                                                                                   RenditionQuality quality);
    virtual Result<std::filesystem::path, ImageError> cacheURL(int64_t size, RenditionQuality quality, KeepPng keepPng);
    virtual std::string cacheFileExtension(KeepPng keepPng);

    // The picture object the page receives.
    nlohmann::json json();

    const std::shared_ptr<ImageLibraryContext>& context() const { return m_context; }

protected:
    std::shared_ptr<ImageLibraryContext> m_context;
    Cache<std::string, std::any> m_metaDataCache;
    std::shared_ptr<SerialStrand> m_thumbnailQueue;
};

// Modification time of a file in seconds since 1970, or none.
std::optional<double> modificationSeconds(const std::filesystem::path& file);

}  // namespace pp
