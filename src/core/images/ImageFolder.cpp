/*
 * Turns image items, slice flags and responses into the page's JSON, keeps each folder's icon as a
 * 64 × 64 PNG in the context's icon directory, and draws a default folder icon with libvips.
 * ItemSlicer gathers items into slices of at most ImageFolder::kMaxSliceSize and hands each slice
 * to its completion with a slice count; finish or abort sends what remains as the last slice.
 * vips::VError is caught where it can arise, the libvips error buffer cleared, and the call
 * answers none or an empty string.
 */
#include "core/images/ImageFolder.h"

#include "base/GObjectPtr.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "core/common/LocalURL.h"
#include "core/images/Image.h"
#include "core/images/ImageLibraryContext.h"

#include <vips/vips8>

namespace pp {

namespace {

// The image as PNG bytes; throws vips::VError like the other vips calls.
std::string pngBytesOf(const vips::VImage& image) {
    void* buffer = nullptr;
    size_t length = 0;
    image.write_to_buffer(".png", &buffer, &length);
    // The buffer is allocated by libvips; owner frees it on return, after it has been copied into
    // the string.
    const std::unique_ptr<void, GFreeDeleter> owner(buffer);
    return std::string(static_cast<const char*>(buffer), length);
}

}  // namespace

nlohmann::json toJson(const ImageItem& item) {
    // Each alternative holds a pointer-like value with json(); std::visit calls the one actually
    // held.
    return std::visit([](const auto& value) { return value->json(); }, item);
}

nlohmann::json toJson(const ItemsFlags& flags) {
    // The flags go out as the strings "true" and "false", not JSON booleans.
    return nlohmann::json{{"sliceCount", flags.sliceCount},
                          {"isLast", flags.isLast ? "true" : "false"},
                          {"wasAborted", flags.wasAborted ? "true" : "false"}};
}

nlohmann::json toJson(const ImageItemsResponse& response) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : response.items) items.push_back(toJson(item));
    return nlohmann::json{{"items", std::move(items)}, {"flags", toJson(response.flags)}};
}

ImageFolder::ImageFolder(std::shared_ptr<ImageLibraryContext> context) : m_context(std::move(context)) {}

Result<std::optional<std::filesystem::path>, ImageError> ImageFolder::iconCacheURL(CheckExists check) {
    const auto directory = m_context->iconsDirectory();
    std::error_code error;
    // Runs on every call; an existing directory is no error.
    std::filesystem::create_directories(directory, error);
    if (error) return fail(ImageError::system("Could not create icon directory: " + error.message()));
    // The name comes from the hashed identifier, so one folder always maps to the same file.
    auto file = directory / (hashedKey(identifier()) + ".png");
    // With CheckExists::yes, a missing file, or one whose check fails, is a success with no path
    // rather than an error.
    if (check == CheckExists::yes && !std::filesystem::exists(file, error)) {
        return std::optional<std::filesystem::path>();
    }
    return std::optional<std::filesystem::path>(file);
}

std::optional<std::filesystem::path> ImageFolder::writeIcon(const std::string& pngBytes) {
    if (pngBytes.empty()) return std::nullopt;
    auto file = iconCacheURL(CheckExists::no);
    if (!file || !file.value()) return std::nullopt;
    // Whatever the desktop gave, the cached icon is 64 × 64.
    std::string bytes;
    try {
        auto source = vips::VImage::new_from_buffer(pngBytes.data(), pngBytes.size(), "");
        // VIPS_SIZE_FORCE ignores the aspect ratio: a 128 × 64 source comes out 64 × 64, squeezed.
        auto image =
            source.thumbnail_image(64, vips::VImage::option()->set("height", 64)->set("size", VIPS_SIZE_FORCE));
        bytes = pngBytesOf(image);
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
    // Written atomically, so a reader never finds a half-written icon.
    if (!writeFileAtomically(*file.value(), bytes)) return std::nullopt;
    return file.value();
}

nlohmann::json ImageFolder::json() {
    auto iconFile = icon();
    return nlohmann::json{{"type", "folder"},
                          {"id", identifier()},
                          {"name", name().value_or("")},
                          {"icon", iconFile ? LocalURL{*iconFile}.text() : std::string()},
                          {"removable", removable() ? "true" : "false"}};
}

void ItemSlicer::add(ImageItem item) {
    // Once kMaxSliceSize items are pending, they go out as a non-last slice before the new item is
    // kept, and the next slice carries a count one higher.
    if (m_pending.size() > ImageFolder::kMaxSliceSize - 1) {
        deliver(false, false);
        ++m_sliceCount;
    }
    m_pending.push_back(std::move(item));
}

void ItemSlicer::abort() {
    // The pending items, possibly none, go out as the last slice marked aborted.
    deliver(true, true);
}

void ItemSlicer::finish() {
    deliver(true, false);
}

void ItemSlicer::deliver(bool isLast, bool wasAborted) {
    // Pending items are moved into the response, then cleared, since a moved-from vector's
    // contents are unspecified; the slicer starts empty again.
    ImageItemsResponse response{std::move(m_pending), ItemsFlags{m_sliceCount, isLast, wasAborted}};
    m_pending.clear();
    m_completion(std::move(response));
}

std::string generatedFolderIcon() {
    codecs::ensureStarted();
    try {
        // A rounded-looking manila folder: a tab and a body on a transparent ground.
        auto ground = vips::VImage::black(64, 64, vips::VImage::option()->set("bands", 4));
        // new_from_image makes a same-sized constant image with these four band values.
        auto body = vips::VImage::black(56, 40).new_from_image({230, 190, 90, 255});
        auto tab = vips::VImage::black(22, 8).new_from_image({215, 170, 70, 255});
        // The tab covers rows 10 to 17; the body, inserted after it from row 16, covers the tab's
        // last two rows.
        auto icon = ground.insert(tab, 4, 10)
                        .insert(body, 4, 16)
                        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        // The cast makes every band 8-bit before the PNG is written.
        icon = icon.cast(VIPS_FORMAT_UCHAR);
        return pngBytesOf(icon);
    } catch (const vips::VError&) {
        vips_error_clear();
        return {};
    }
}

}  // namespace pp
