#include "core/images/ImageCodecs.h"

#include "base/GObjectPtr.h"

#include <gio/gio.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace pp::codecs {
namespace {

void* collectSuffixes(void* loaderClass, void* result, void*) {
    auto* foreignClass = static_cast<VipsForeignClass*>(loaderClass);
    auto* operationClass = VIPS_OPERATION_CLASS(loaderClass);
    if (operationClass->flags & VIPS_OPERATION_UNTRUSTED) return nullptr;
    if (!foreignClass->suffs) return nullptr;
    for (const char* const* suffix = foreignClass->suffs; *suffix; ++suffix) {
        std::string text = *suffix;
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        static_cast<std::set<std::string>*>(result)->insert(text);
    }
    return nullptr;
}

const std::set<std::string>& loaderSuffixes() {
    static const std::set<std::string> suffixes = [] {
        ensureStarted();
        std::set<std::string> result;
        vips_foreign_map("VipsForeignLoad", collectSuffixes, &result, nullptr);
        return result;
    }();
    return suffixes;
}

struct UnrefImage {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, UnrefImage>;

enum class Format { jpeg, png, webp, gif, tiff, heif, other };

// Recognises the common formats by their first bytes. Asking every libvips loader in turn costs
// several times more than reading the header itself, which matters when a listing describes
// thousands of pictures.
Format sniff(const std::filesystem::path& path) {
    unsigned char bytes[16] = {};
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return Format::other;
    const size_t length = std::fread(bytes, 1, sizeof bytes, file);
    std::fclose(file);
    auto starts = [&](std::initializer_list<unsigned char> magic, size_t offset = 0) {
        if (length < offset + magic.size()) return false;
        return std::equal(magic.begin(), magic.end(), bytes + offset);
    };
    if (starts({0xFF, 0xD8, 0xFF})) return Format::jpeg;
    if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return Format::png;
    if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return Format::webp;
    if (starts({'G', 'I', 'F', '8'})) return Format::gif;
    if (starts({'I', 'I', 42, 0}) || starts({'M', 'M', 0, 42})) return Format::tiff;
    if (starts({'f', 't', 'y', 'p'}, 4)) return Format::heif;
    return Format::other;
}

// Opens the header only; pixels are decoded on demand, which never happens here.
ImagePtr openHeader(const std::filesystem::path& path) {
    ensureStarted();
    VipsImage* image = nullptr;
    int failed = -1;
    switch (sniff(path)) {
        case Format::jpeg:
            failed = vips_jpegload(path.c_str(), &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case Format::png: failed = vips_pngload(path.c_str(), &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr); break;
        case Format::webp:
            failed = vips_webpload(path.c_str(), &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case Format::gif: failed = vips_gifload(path.c_str(), &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr); break;
        case Format::tiff:
            failed = vips_tiffload(path.c_str(), &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case Format::heif:
            failed = vips_heifload(path.c_str(), &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
            break;
        case Format::other:
            image = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
            failed = image ? 0 : -1;
            break;
    }
    if (failed != 0) {
        if (image) g_object_unref(image);
        image = nullptr;
        vips_error_clear();
    }
    return ImagePtr(image);
}

}  // namespace

void ensureStarted() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("passepartout") != 0) g_error("libvips could not start: %s", vips_error_buffer());
        vips_concurrency_set(2);
        vips_cache_set_max(0);
        vips_block_untrusted_set(TRUE);
    });
}

std::string contentTypeName(const std::filesystem::path& path) {
    GCharPtr type(g_content_type_guess(path.filename().c_str(), nullptr, 0, nullptr));
    GCharPtr mime(type ? g_content_type_get_mime_type(type.get()) : nullptr);
    if (mime) return mime.get();
    return type ? type.get() : std::string();
}

bool isPictureFile(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (extension.empty()) return false;

    // The answer depends on the extension alone, so it is computed once per extension.
    static std::mutex mutex;
    static std::map<std::string, bool> known;
    {
        std::lock_guard lock(mutex);
        auto found = known.find(extension);
        if (found != known.end()) return found->second;
    }
    bool picture = false;
    if (loaderSuffixes().count(extension)) {
        std::string type = contentTypeName(std::filesystem::path("x" + extension));
        std::string lowered = type;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        picture = lowered.rfind("image/", 0) == 0 && lowered.find("nikon") == std::string::npos;
    }
    std::lock_guard lock(mutex);
    known[extension] = picture;
    return picture;
}

std::optional<ImageProperties> readProperties(const std::filesystem::path& path) {
    ImagePtr image = openHeader(path);
    if (!image) return std::nullopt;
    ImageProperties properties;
    properties.width = vips_image_get_width(image.get());
    properties.height = vips_image_get_height(image.get());
    int orientation = 0;
    if (vips_image_get_typeof(image.get(), VIPS_META_ORIENTATION) &&
        vips_image_get_int(image.get(), VIPS_META_ORIENTATION, &orientation) == 0) {
        properties.orientation = orientation;
    }
    const char* date = nullptr;
    if (vips_image_get_typeof(image.get(), "exif-ifd2-DateTimeOriginal") &&
        vips_image_get_string(image.get(), "exif-ifd2-DateTimeOriginal", &date) == 0 && date) {
        properties.exifDateTimeOriginal = std::string(date);
    }
    const char* loader = nullptr;
    if (vips_image_get_typeof(image.get(), VIPS_META_LOADER) &&
        vips_image_get_string(image.get(), VIPS_META_LOADER, &loader) == 0 && loader) {
        properties.loader = loader;
    }
    return properties;
}

std::optional<std::pair<int, int>> pixelSize(const std::filesystem::path& path) {
    ImagePtr image = openHeader(path);
    if (!image) return std::nullopt;
    return std::make_pair(vips_image_get_width(image.get()), vips_image_get_height(image.get()));
}

}  // namespace pp::codecs
