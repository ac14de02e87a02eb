/*
 * Reads a local file's properties from its bytes: an MD5 checksum in Base64, the byte size from
 * the file system, and the pixel size parsed from a PNG or JPEG header without decoding the image.
 * `imagePixelSize` opens the file once, tries the PNG reader first, then clears the stream and
 * lets the JPEG reader rewind it. Each reader returns none on anything it does not recognise.
 * `filePropertiesOf` runs all three on their own and turns each absent value into an empty string
 * or zero.
 */
#include "base/FileProperties.h"

#include "base/GObjectPtr.h"
#include "base/Text.h"

#include <glib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

namespace pp {
namespace {

// Bytes per read while checksumming, so a file of any size is hashed through one fixed buffer.
constexpr size_t kReadPiece = 16384;

// Most significant byte first; for example 00 00 01 90 gives 400.
uint32_t bigEndian32(const uint8_t* bytes) {
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}
uint16_t bigEndian16(const uint8_t* bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::optional<ImagePixelSize> pngSize(std::istream& in) {
    // Signature, then the IHDR chunk whose data starts with width and height.
    std::array<uint8_t, 24> header{};
    // Starts from the beginning whatever the stream's position is.
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return std::nullopt;
    static constexpr std::array<uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (!std::equal(kSignature.begin(), kSignature.end(), header.begin())) return std::nullopt;
    // Bytes 8 to 11 are the first chunk's length and 12 to 15 its type; a PNG must open with IHDR,
    // so any other first chunk is rejected.
    if (std::string_view(reinterpret_cast<const char*>(&header[12]), 4) != "IHDR") return std::nullopt;
    const uint32_t width = bigEndian32(&header[16]);
    const uint32_t height = bigEndian32(&header[20]);
    // A zero dimension is treated as not an image.
    if (width == 0 || height == 0) return std::nullopt;
    return ImagePixelSize{width, height};
}

std::optional<ImagePixelSize> jpegSize(std::istream& in) {
    in.seekg(0);
    uint8_t start[2];
    if (!in.read(reinterpret_cast<char*>(start), 2) || start[0] != 0xFF || start[1] != 0xD8) return std::nullopt;
    for (;;) {
        int byte = in.get();
        if (byte == EOF) return std::nullopt;
        // Scans for the next 0xFF; after a skipped segment it should follow at once, and any other
        // byte is passed over.
        if (byte != 0xFF) continue;
        int marker = in.get();
        while (marker == 0xFF) marker = in.get();
        if (marker == EOF) return std::nullopt;
        // Markers without a length.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // End of image or scan before a frame.
        uint8_t lengthBytes[2];
        if (!in.read(reinterpret_cast<char*>(lengthBytes), 2)) return std::nullopt;
        const uint16_t length = bigEndian16(lengthBytes);
        // The length counts its own two bytes, so a value below 2 cannot be a valid segment.
        if (length < 2) return std::nullopt;
        // The start-of-frame markers are C0 to CF, except C4, C8 and CC, which are other segment
        // kinds.
        const bool startOfFrame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (startOfFrame) {
            uint8_t frame[5];
            // Frame data is one sample-precision byte, then height and width of two bytes each; a
            // length under 7 (2 + 5) cannot hold them.
            if (length < 7 || !in.read(reinterpret_cast<char*>(frame), 5)) return std::nullopt;
            const uint16_t height = bigEndian16(&frame[1]);
            const uint16_t width = bigEndian16(&frame[3]);
            if (width == 0 || height == 0) return std::nullopt;
            return ImagePixelSize{width, height};
        }
        // Skips the rest of the segment, whose length already included the two bytes just read.
        in.seekg(length - 2, std::ios::cur);
        if (!in) return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> fileChecksum(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const GChecksumPtr checksum(g_checksum_new(G_CHECKSUM_MD5));
    std::array<char, kReadPiece> piece{};
    // The last short read sets eofbit and failbit and ends the loop, but its `gcount` bytes are
    // still hashed; only `bad()` signals a real read error.
    while (in) {
        in.read(piece.data(), piece.size());
        const std::streamsize count = in.gcount();
        if (count > 0) g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(piece.data()), count);
    }
    if (in.bad()) return std::nullopt;
    std::array<guint8, 16> digest{};
    gsize length = digest.size();
    g_checksum_get_digest(checksum.get(), digest.data(), &length);
    return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::optional<uint64_t> fileSizeInBytes(const std::filesystem::path& path) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        std::cout << "FileAttribute error: " << error.message() << std::endl;
        return std::nullopt;
    }
    return static_cast<uint64_t>(size);
}

std::optional<ImagePixelSize> imagePixelSize(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    if (auto size = pngSize(in)) return size;
    // A short file leaves failbit set after the PNG attempt; without clearing it, the JPEG
    // reader's `seekg(0)` and reads would all fail.
    in.clear();
    return jpegSize(in);
}

FileProperties filePropertiesOf(const std::filesystem::path& path) {
    FileProperties properties;
    // An unreadable file yields an empty checksum and a size of 0.
    properties.checksum = fileChecksum(path).value_or("");
    properties.sizeInBytes = static_cast<int64_t>(fileSizeInBytes(path).value_or(0));
    if (const auto size = imagePixelSize(path)) {
        properties.width = static_cast<double>(size->width);
        properties.height = static_cast<double>(size->height);
    }
    return properties;
}

}  // namespace pp
