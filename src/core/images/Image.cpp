/*
 * Picture behaviour shared by the sources: display name, header properties, capture date, pixel
 * size, file size and time, copying, and rendering scaled copies into a per-picture cache
 * directory. Subclasses supply `url()` and `identifier()`; most methods start from `url()` and
 * return empty values when it fails. Metadata is memoized in `m_metaDataCache` under keys built
 * from the path or identifier. Rendering runs on a serial strand over the work pool, one job at a
 * time per picture. Its source is the smallest cached rendition larger than the requested size,
 * else the original.
 */
#include "core/images/Image.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Text.h"
#include "base/Try.h"
#include "base/WorkPool.h"
#include "core/images/ImageIdentifier.h"
#include "core/images/ImageLibraryContext.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>

namespace pp {
namespace {

std::optional<double> parseExifDate(const std::string& text) {
    // "yyyy:MM:dd HH:mm:ss", read in the local time zone like the camera wrote it.
    std::tm parts{};
    int consumed = 0;
    // `%n` stores how many characters were read and is not counted in the return value of 6.
    // Requiring exactly 19 refuses short fields, such as a one-digit month, which `%4d`/`%2d`
    // would otherwise accept.
    if (std::sscanf(text.c_str(), "%4d:%2d:%2d %2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6 ||
        consumed != 19) {
        return std::nullopt;
    }
    // Out-of-range fields are refused here because `mktime` would quietly normalise them; month 13
    // would become January of the next year. A second value of 60 allows a leap second.
    if (parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
        parts.tm_min > 59 || parts.tm_sec > 60) {
        return std::nullopt;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // -1 lets `mktime` decide whether daylight saving time applied at that moment.
    parts.tm_isdst = -1;
    std::time_t seconds = std::mktime(&parts);
    // `mktime` returns -1 when the time cannot be represented.
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<double>(seconds);
}

// The birth time is only used when `stx_mask` shows the file system reported it; otherwise there
// is no creation date.
std::optional<double> creationSeconds(const std::filesystem::path& file) {
    struct statx status {};
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &status) != 0) return std::nullopt;
    if (!(status.stx_mask & STATX_BTIME)) return std::nullopt;
    return static_cast<double>(status.stx_btime.tv_sec) + status.stx_btime.tv_nsec / 1e9;
}

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

nlohmann::json millisecondsOrNull(const std::optional<double>& seconds) {
    if (!seconds) return nullptr;
    return *seconds * 1000.0;
}

}  // namespace

// Nanoseconds become a fraction: 10 s and 250000000 ns give 10.25.
std::optional<double> modificationSeconds(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return std::nullopt;
    return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

Image::Image(std::shared_ptr<ImageLibraryContext> context)
    : m_context(std::move(context)), m_thumbnailQueue(std::make_shared<SerialStrand>(m_context->workPool())) {}

std::string Image::name() {
    auto file = url();
    if (!file) return {};
    GCharPtr display(g_filename_display_basename(file->c_str()));
    return display ? display.get() : file->filename().string();
}

std::optional<codecs::ImageProperties> Image::imageProperties() {
    auto file = url();
    if (!file) return std::nullopt;
    // The header is read once per picture object; size and capture date both come from it.
    const std::string key = file->string() + "_properties";
    if (auto cached = m_metaDataCache.value(key)) return std::any_cast<std::optional<codecs::ImageProperties>>(*cached);
    auto properties = codecs::readProperties(*file);
    m_metaDataCache.insert(key, properties);
    return properties;
}

std::optional<double> Image::exifDate() {
    auto file = url();
    if (!file) return std::nullopt;
    const std::string key = identifier() + "_exifDate";
    // The chosen date is cached even when it is the current time, so repeated calls on one object
    // agree.
    if (auto cached = m_metaDataCache.value(key)) return std::any_cast<double>(*cached);
    std::optional<double> date;
    if (auto properties = imageProperties(); properties && properties->exifDateTimeOriginal) {
        date = parseExifDate(*properties->exifDateTimeOriginal);
    }
    // Fallback order: EXIF original date, then the file's birth time, then now. The result
    // therefore always has a value once `url()` resolves.
    if (!date) date = creationSeconds(*file);
    if (!date) date = nowSeconds();
    m_metaDataCache.insert(key, *date);
    return date;
}

PixelSize Image::size() {
    const std::string key = identifier() + "_size";
    if (auto cached = m_metaDataCache.value(key)) return std::any_cast<PixelSize>(*cached);
    auto properties = imageProperties();
    // Missing or non-positive dimensions return an empty size and are not cached, so they are read
    // again next time.
    if (!properties || properties->width <= 0 || properties->height <= 0) return {};
    PixelSize size{static_cast<double>(properties->width), static_cast<double>(properties->height)};
    // EXIF orientations 5 to 8 include a quarter turn. A 4000x3000 header with orientation 6
    // reports 3000x4000.
    if (properties->orientation >= 5 && properties->orientation <= 8) std::swap(size.width, size.height);
    m_metaDataCache.insert(key, size);
    return size;
}

int64_t Image::filesize() {
    auto file = url();
    if (!file) return 0;
    struct stat status {};
    if (::stat(file->c_str(), &status) != 0) return 0;
    return static_cast<int64_t>(status.st_size);
}

std::optional<double> Image::lastModified() {
    auto file = url();
    if (!file) return std::nullopt;
    return modificationSeconds(*file);
}

void Image::copyRetainableImage(const std::filesystem::path& destination, std::function<void(bool)> completion) {
    auto file = url();
    // Without a path the completion runs at once on the calling thread; otherwise it is posted to
    // the main queue.
    if (!file) {
        completion(false);
        return;
    }
    m_context->workPool()->async([source = *file, destination, completion = std::move(completion)] {
        std::error_code error;
        std::filesystem::copy_file(source, destination, std::filesystem::copy_options::overwrite_existing, error);
        const bool copied = !error;
        if (!copied) {
            log::error("Error copying file: {}", error.message());
            std::error_code ignored;
            // A failed copy removes whatever was written at the destination.
            std::filesystem::remove(destination, ignored);
        }
        mainqueue::post([completion, copied] { completion(copied); });
    });
}

void Image::renderPreview(int64_t size, const std::filesystem::path& destination, KeepPng keepPng,
                          RenderCompletion completion) {
    renderScaled(size, destination, keepPng, std::move(completion));
}

void Image::renderScaled(int64_t size, const std::filesystem::path& destination, KeepPng keepPng,
                         RenderCompletion completion) {
    // The picture is kept alive until the job ends. The completion runs on the strand's thread,
    // not on the main queue.
    m_thumbnailQueue->async(
        [self = shared_from_this(), size, destination, keepPng, completion = std::move(completion)] {
            auto source = self->bestSourceURL(size, keepPng, RenditionQuality::high);
            if (!source) return completion(fail(source.error()));
            if (!source.value()) return completion(fail(ImageError::of(GeneralError::pictureNotExists)));
            auto opened = OpenedImage::open(*source.value());
            if (!opened) return completion(fail(ImageError::of(opened.error())));
            auto rendered = self->m_context->renderer().render(opened.value(), destination, keepPng, size);
            if (!rendered) return completion(fail(rendered.error()));
            completion(destination);
        });
}

// Scans the cache directory of the given quality for files named by pixel size with the same
// extension. It takes the smallest one strictly larger than `size`: with 400.jpg, 1600.jpg and
// 3200.jpg present and size 800, 1600.jpg is chosen. A file named 800.jpg would not qualify, and
// names that are not numbers parse as 0. With no match, preview falls back to high quality, then
// to the original file.
Result<std::optional<std::filesystem::path>, ImageError> Image::bestSourceURL(int64_t size, KeepPng keepPng,
                                                                              RenditionQuality quality) {
    auto own = url();
    // A picture without a path succeeds with no source; `renderScaled` reports that as a missing
    // picture.
    if (!own) return std::optional<std::filesystem::path>();

    // `cacheURL` also creates the cache directory; only its extension and parent are used here.
    const auto cacheFile = PP_TRY(cacheURL(size, quality, keepPng));
    // Only renditions of the same format count, so a PNG rendition is never made from a JPEG one.
    const auto extension = cacheFile.extension();
    std::error_code error;
    std::filesystem::directory_iterator entries(cacheFile.parent_path(), error);
    if (error) return fail(ImageError::system(error.message()));
    std::optional<std::filesystem::path> best;
    int64_t bestSize = 0;
    for (const auto& entry : entries) {
        const auto fileName = entry.path().filename().string();
        if (fileName.empty() || fileName[0] == '.' || entry.path().extension() != extension) continue;
        std::error_code typeError;
        if (!entry.is_regular_file(typeError)) continue;
        const int64_t number = identifier::parseInteger(entry.path().stem().string()).value_or(0);
        if (number > size && (!best || number < bestSize)) {
            best = entry.path();
            bestSize = number;
        }
    }
    if (best) return best;
    if (quality == RenditionQuality::preview) return bestSourceURL(size, keepPng, RenditionQuality::high);
    return own;
}

Result<std::filesystem::path, ImageError> Image::cacheURL(int64_t size, RenditionQuality quality, KeepPng keepPng) {
    // The layout is base / hashed identifier / "previews" or "highquality" / size.extension, for
    // example ".../highquality/800.jpg". A file-system picture's identifier includes size and
    // time, so a changed file gets a new directory.
    auto directory = m_context->imagesBaseURL() / hashedKey(identifier()) /
                     (quality == RenditionQuality::preview ? "previews" : "highquality");
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) return fail(ImageError::system("Could not create cache directory: " + error.message()));
    return directory / (std::to_string(size) + "." + cacheFileExtension(keepPng));
}

std::string Image::cacheFileExtension(KeepPng keepPng) {
    if (keepPng == KeepPng::no) return "jpg";
    auto file = url();
    if (!file) return "jpg";
    std::string extension = file->extension().string();
    // The extension is lower-cased, so "IMG.PNG" keeps PNG when asked. Every other case, including
    // a missing path, gives "jpg".
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".png" ? "png" : "jpg";
}

nlohmann::json Image::json() {
    const PixelSize pixels = size();
    return nlohmann::json{
        {"type", "picture"},
        {"id", identifier()},
        {"name", name()},
        {"mimeType", mimeType()},
        {"filesize", filesize()},
        {"dimensionX", static_cast<int64_t>(pixels.width)},
        {"dimensionY", static_cast<int64_t>(pixels.height)},
        {"exifDate", millisecondsOrNull(exifDate())},
        {"orientation", 1},
        {"lastModified", millisecondsOrNull(lastModified())},
    };
}

}  // namespace pp
