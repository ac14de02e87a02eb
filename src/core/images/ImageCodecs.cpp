/*
 * Implements the codec entry points over libvips: a one-time start-up, a per-extension picture
 * test built from the trusted loaders' suffixes and the name-guessed content type, and header
 * reading. readProperties first tries JpegHeaderReader, which walks JPEG segments and the EXIF
 * TIFF structure through a 64 KiB read window on an open descriptor. When that answers none, it
 * falls back to openHeader, which picks a libvips loader from the first bytes via sniff. The paths
 * that reach libvips call ensureStarted first, and libvips failures clear the libvips error buffer
 * before answering none.
 */
#include "core/images/ImageCodecs.h"

#include "base/GObjectPtr.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace pp::codecs {
namespace {

// Callback for vips_foreign_map: adds the lower-cased suffixes of one loader class to the std::set
// passed as `result`, skipping loaders flagged untrusted and those without a suffix list.
// Returning null lets the map go on to every other loader class.
void* collectSuffixes(void* loaderClass, void* result, void*) {
    auto* foreignClass = static_cast<VipsForeignClass*>(loaderClass);
    auto* operationClass = VIPS_OPERATION_CLASS(loaderClass);
    if (operationClass->flags & VIPS_OPERATION_UNTRUSTED) return nullptr;
    if (!foreignClass->suffs) return nullptr;
    // The suffix list is a null-terminated array of C strings.
    for (const char* const* suffix = foreignClass->suffs; *suffix; ++suffix) {
        std::string text = *suffix;
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        static_cast<std::set<std::string>*>(result)->insert(text);
    }
    return nullptr;
}

const std::set<std::string>& loaderSuffixes() {
    // A function-local static is initialised once even when several threads arrive together, so
    // the loader map runs once per process.
    static const std::set<std::string> suffixes = [] {
        ensureStarted();
        std::set<std::string> result;
        vips_foreign_map("VipsForeignLoad", collectSuffixes, &result, nullptr);
        return result;
    }();
    return suffixes;
}

// Deleter for unique_ptr, so each opened image drops its reference when its pointer goes out of
// scope.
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
    // Only the first 16 bytes are read; a file that cannot be opened counts as other and is left
    // to libvips' own probing.
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return Format::other;
    const size_t length = std::fread(bytes, 1, sizeof bytes, file);
    std::fclose(file);
    // True only when the magic bytes sit at `offset` and the read reached that far, so a 3-byte
    // file never matches the 8-byte PNG signature.
    auto starts = [&](std::initializer_list<unsigned char> magic, size_t offset = 0) {
        if (length < offset + magic.size()) return false;
        return std::equal(magic.begin(), magic.end(), bytes + offset);
    };
    if (starts({0xFF, 0xD8, 0xFF})) return Format::jpeg;
    if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return Format::png;
    // WebP needs both the RIFF tag at 0 and the WEBP tag at 8.
    if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return Format::webp;
    if (starts({'G', 'I', 'F', '8'})) return Format::gif;
    if (starts({'I', 'I', 42, 0}) || starts({'M', 'M', 0, 42})) return Format::tiff;
    // Any file carrying this tag at offset 4 goes to the HEIF loader; if that loader refuses it,
    // no header is answered, with no second try through the generic path.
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
            // Known formats call their own loader directly rather than letting libvips ask each
            // loader in turn.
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
            // Unrecognised files let libvips choose the loader from the file; a null image stands
            // for failure.
            image = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
            failed = image ? 0 : -1;
            break;
    }
    // On failure any partial image is released and the libvips error buffer is cleared, so a bad
    // file leaves no error text for later calls; the caller sees only a null pointer.
    if (failed != 0) {
        if (image) g_object_unref(image);
        image = nullptr;
        vips_error_clear();
    }
    return ImagePtr(image);
}

// Reads a JPEG's header straight from the file: the frame size, and from the EXIF block the
// orientation and the capture date. A listing describes thousands of pictures, and opening each
// through libvips (an image object, every EXIF tag turned into metadata) costs several times the
// reading itself. Only plainly well-formed files are answered here: anything unusual (a frame type
// or layout libjpeg might refuse, a second EXIF block, EXIF that does not parse cleanly) answers
// none, and the caller asks libvips, so both ways give the same properties.
class JpegHeaderReader {
public:
    explicit JpegHeaderReader(int descriptor) : m_descriptor(descriptor) {}

    // Walks the segments after the two start bytes, keeping the frame size and EXIF values, and
    // answers at the start of scan only if a frame was seen; every unexpected layout answers none
    // so the caller falls back to libvips.
    std::optional<ImageProperties> read() {
        const unsigned char* start = bytes(0, 2);
        if (!start || start[0] != 0xFF || start[1] != 0xD8) return std::nullopt;
        uint64_t position = 2;
        bool haveFrame = false;
        bool haveExif = false;
        ImageProperties properties;
        properties.loader = "jpegload";
        // Bounds the walk: a file with 1000 segments and no scan answers none.
        for (int segments = 0; segments < kMaximumSegments; ++segments) {
            const unsigned char* marker = bytes(position, 2);
            if (!marker || marker[0] != 0xFF) return std::nullopt;
            // Fill bytes: any number of 0xFF before the marker code.
            uint64_t codeAt = position + 1;
            const unsigned char* code = marker + 1;
            // `code` is fetched again through bytes() after each fill byte, since a refill can
            // move the buffer.
            while (*code == 0xFF) {
                code = bytes(++codeAt, 1);
                if (!code) return std::nullopt;
            }
            const unsigned char type = *code;
            // EXIF is optional: without it, orientation stays 0 and the date stays unset, as in
            // the libvips path.
            if (type == 0xDA) return haveFrame ? std::optional(properties) : std::nullopt;  // start of scan
            // These marker codes stand alone with no length field; meeting one here is a layout
            // this reader leaves to libvips.
            const bool standalone = type == 0x01 || type == 0xD8 || type == 0xD9 || (type >= 0xD0 && type <= 0xD7);
            if (standalone) return std::nullopt;
            const unsigned char* lengthBytes = bytes(codeAt + 1, 2);
            if (!lengthBytes) return std::nullopt;
            // Big-endian length that counts its own two bytes: 0x00 0x11 gives 17, so 15 data
            // bytes start at codeAt + 3.
            const unsigned length = (lengthBytes[0] << 8) | lengthBytes[1];
            if (length < 2) return std::nullopt;
            const uint64_t dataAt = codeAt + 3;
            const unsigned dataLength = length - 2;
            // The three excluded codes in this range take the skip path like any other segment.
            if (type >= 0xC0 && type <= 0xCF && type != 0xC4 && type != 0xC8 && type != 0xCC) {
                // Baseline, extended and progressive Huffman frames only; others go to libjpeg.
                if (haveFrame || type > 0xC2) return std::nullopt;
                const unsigned char* frame = bytes(dataAt, dataLength);
                if (!frame || dataLength < 6) return std::nullopt;
                const int components = frame[5];
                // Needs 8-bit samples, 1, 3 or 4 components, and a length of exactly 6 bytes plus
                // 3 per component: with 3 components, dataLength must be 15.
                if (frame[0] != 8 || (components != 1 && components != 3 && components != 4) ||
                    dataLength != 6u + 3u * static_cast<unsigned>(components)) {
                    return std::nullopt;
                }
                // The frame stores height before width, each as 16 bits big-endian.
                properties.height = (frame[1] << 8) | frame[2];
                properties.width = (frame[3] << 8) | frame[4];
                if (properties.width == 0 || properties.height == 0) return std::nullopt;
                haveFrame = true;
            } else if (type == 0xE1 && dataLength >= 6) {
                const unsigned char* app = bytes(dataAt, dataLength);
                if (!app) return std::nullopt;
                // Segments of this type that do not begin with "Exif" and two zero bytes are
                // skipped unparsed.
                if (std::memcmp(app, "Exif\0\0", 6) == 0) {
                    if (haveExif) return std::nullopt;
                    haveExif = true;
                    if (!readExif(app + 6, dataLength - 6, properties)) return std::nullopt;
                }
            }
            // Parsed or not, every segment is stepped over by its length to reach the next marker.
            position = dataAt + dataLength;
        }
        // No start of scan within kMaximumSegments segments.
        return std::nullopt;
    }

private:
    // Reads come in windows of at least 64 KiB, so the many small bytes() calls of a segment walk
    // mostly hit the buffer.
    static constexpr size_t kWindow = 64 * 1024;
    static constexpr int kMaximumSegments = 1000;

    // `length` bytes at `offset` of the file, or null past its end or on a read error.
    const unsigned char* bytes(uint64_t offset, size_t length) {
        // On a miss the window is refilled starting exactly at `offset`, sized to the larger of
        // `length` and kWindow: asking 2 bytes at 70000 while the window holds 0 to 65535 rereads
        // 65536 bytes from 70000.
        if (offset < m_base || offset + length > m_base + m_buffer.size()) {
            m_buffer.resize(std::max(length, kWindow));
            size_t filled = 0;
            // pread may return fewer bytes than asked, so it loops; EINTR retries, while an error
            // or a zero return (end of file) stops.
            while (filled < m_buffer.size()) {
                const size_t wanted = m_buffer.size() - filled;
                const ssize_t got =
                    ::pread(m_descriptor, m_buffer.data() + filled, wanted, static_cast<off_t>(offset + filled));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                filled += static_cast<size_t>(got);
                // A short read is normally the end of the file; only ask again when still short.
                if (static_cast<size_t>(got) < wanted && filled >= length) break;
            }
            // The buffer shrinks to what was read, so the hit test above never counts bytes past
            // the file's end; m_base moves even when the read came up short.
            m_buffer.resize(filled);
            m_base = offset;
            if (filled < length) return nullptr;
        }
        // The pointer is valid only until the next bytes() call that misses, because a refill
        // resizes the buffer.
        return reinterpret_cast<const unsigned char*>(m_buffer.data()) + (offset - m_base);
    }

    // The TIFF structure of an EXIF block: the orientation from the first directory, the capture
    // date from the EXIF directory it points to. False when the structure is not clean.
    static bool readExif(const unsigned char* tiff, size_t size, ImageProperties& properties) {
        // Eight bytes hold the byte order, the value 42 and the first directory's offset, all
        // relative to the block's start.
        if (size < 8) return false;
        bool little = false;
        if (tiff[0] == 'I' && tiff[1] == 'I') {
            little = true;
        } else if (tiff[0] != 'M' || tiff[1] != 'M') {
            return false;
        }
        // II marks little-endian and MM big-endian; both readers take offsets within the block.
        auto u16 = [&](size_t at) {
            return little ? static_cast<unsigned>(tiff[at] | (tiff[at + 1] << 8))
                          : static_cast<unsigned>((tiff[at] << 8) | tiff[at + 1]);
        };
        auto u32 = [&](size_t at) {
            return little ? static_cast<uint32_t>(tiff[at] | (tiff[at + 1] << 8) | (tiff[at + 2] << 16) |
                                                  (static_cast<uint32_t>(tiff[at + 3]) << 24))
                          : static_cast<uint32_t>((static_cast<uint32_t>(tiff[at]) << 24) | (tiff[at + 1] << 16) |
                                                  (tiff[at + 2] << 8) | tiff[at + 3]);
        };
        if (u16(2) != 42) return false;
        // Calls `visit(tag, type, count, entry offset)` for each entry of the directory at `offset`.
        auto directory = [&](uint32_t offset, auto&& visit) {
            // The offset must leave room for the entry count, and all entries must fit: 2 entries
            // at offset 8 need 8 + 2 + 24 = 34 bytes. A count of 0 fails the whole parse.
            if (offset < 8 || offset > size - 2) return false;
            const unsigned count = u16(offset);
            if (count == 0 || offset + 2 + 12ull * count > size) return false;
            for (unsigned i = 0; i < count; ++i) {
                const size_t entry = offset + 2 + 12 * i;
                // A single SHORT or LONG value sits inline at entry + 8; a visitor answering false
                // stops the walk and fails it.
                if (!visit(u16(entry), u16(entry + 2), u32(entry + 4), entry)) return false;
            }
            return true;
        };
        constexpr unsigned kShort = 3, kLong = 4, kAscii = 2;
        std::optional<uint32_t> exifDirectory;
        // Only the first directory is read; the link to any following directory is not followed.
        const bool first = directory(u32(4), [&](unsigned tag, unsigned type, uint32_t count, size_t entry) {
            if (tag == 0x0112) {  // orientation
                if (type != kShort || count != 1) return false;
                // Like libvips: a value outside 1 to 8 reads as 1.
                const int orientation = static_cast<int>(u16(entry + 8));
                properties.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
            } else if (tag == 0x8769) {  // the EXIF directory
                if (type != kLong || count != 1) return false;
                exifDirectory = u32(entry + 8);
            }
            return true;
        });
        if (!first) return false;
        // Without an EXIF pointer, the orientation alone counts as a clean answer.
        if (!exifDirectory) return true;
        return directory(*exifDirectory, [&](unsigned tag, unsigned type, uint32_t count, size_t entry) {
            if (tag != 0x9003) return true;  // capture date
            // The date must be ASCII, 20 to 64 bytes, and is kept up to its first NUL.
            if (type != kAscii || count < 20 || count > 64) return false;
            const uint32_t at = u32(entry + 8);
            // Checks the text lies inside the block without computing at + count, which could
            // wrap.
            if (at > size || count > size - at) return false;
            const auto* text = reinterpret_cast<const char*>(tiff + at);
            properties.exifDateTimeOriginal = std::string(text, strnlen(text, count));
            return true;
        });
    }

    // Borrowed: readProperties opens and closes the descriptor around the reader.
    int m_descriptor;
    std::string m_buffer;
    uint64_t m_base = 0;
};

}  // namespace

void ensureStarted() {
    static std::once_flag once;
    // Concurrent first callers wait for the one start-up; a failing VIPS_INIT ends the process
    // through g_error.
    std::call_once(once, [] {
        if (VIPS_INIT("passepartout") != 0) g_error("libvips could not start: %s", vips_error_buffer());
        vips_concurrency_set(2);
        vips_cache_set_max(0);
        vips_block_untrusted_set(TRUE);
    });
}

std::string contentTypeName(const std::filesystem::path& path) {
    // Guessed from the file name alone (no data, zero size); answers the MIME type if GIO gives
    // one, else the raw content type, else an empty string.
    GCharPtr type(g_content_type_guess(path.filename().c_str(), nullptr, 0, nullptr));
    GCharPtr mime(type ? g_content_type_get_mime_type(type.get()) : nullptr);
    if (mime) return mime.get();
    return type ? type.get() : std::string();
}

bool isPictureFile(const std::filesystem::path& path) {
    // Lowered with its dot kept, so ".JPG" and ".jpg" share one cached answer; a name without
    // extension is never a picture.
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
    // Computed outside the lock, so two threads may both work out a new extension; both store the
    // same answer.
    bool picture = false;
    if (loaderSuffixes().count(extension)) {
        // A dummy name made of "x" and the extension lets the name-based guess judge the extension
        // alone.
        std::string type = contentTypeName(std::filesystem::path("x" + extension));
        std::string lowered = type;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // rfind at position 0 is a starts-with test.
        picture = lowered.rfind("image/", 0) == 0 && lowered.find("nikon") == std::string::npos;
    }
    std::lock_guard lock(mutex);
    known[extension] = picture;
    return picture;
}

std::optional<ImageProperties> readProperties(const std::filesystem::path& path) {
    // The fast path is tried on every file; a non-JPEG fails on its first two bytes, and the
    // descriptor is closed before libvips opens the file anew.
    if (const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); descriptor >= 0) {
        auto properties = JpegHeaderReader(descriptor).read();
        ::close(descriptor);
        if (properties) return properties;
    }
    ImagePtr image = openHeader(path);
    if (!image) return std::nullopt;
    ImageProperties properties;
    properties.width = vips_image_get_width(image.get());
    properties.height = vips_image_get_height(image.get());
    // Orientation stays 0 when libvips has no orientation field, matching the fast path.
    int orientation = 0;
    if (vips_image_get_typeof(image.get(), VIPS_META_ORIENTATION) &&
        vips_image_get_int(image.get(), VIPS_META_ORIENTATION, &orientation) == 0) {
        properties.orientation = orientation;
    }
    const char* date = nullptr;
    // The string belongs to the image, so it is copied before the image is released.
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

// Always through libvips, never the JPEG fast path; width and height are as stored.
std::optional<std::pair<int, int>> pixelSize(const std::filesystem::path& path) {
    ImagePtr image = openHeader(path);
    if (!image) return std::nullopt;
    return std::make_pair(vips_image_get_width(image.get()), vips_image_get_height(image.get()));
}

}  // namespace pp::codecs
