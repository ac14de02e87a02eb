#pragma once

// Properties of a local file reported to the page with rendered texts and pictures: the Base64
// MD5 checksum, the byte size and the pixel size read from the image header (PNG and JPEG)
// without decoding the image. Callable from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pp {

struct ImagePixelSize {
    int64_t width = 0;
    int64_t height = 0;
};

// Base64 of the MD5 digest of the file's bytes (read in pieces of 16384 bytes); none when the
// file cannot be read.
std::optional<std::string> fileChecksum(const std::filesystem::path& path);

// The size attribute in bytes; none (and a line on standard output) when it cannot be read.
std::optional<uint64_t> fileSizeInBytes(const std::filesystem::path& path);

// Width and height from a PNG or JPEG header; none for other files.
std::optional<ImagePixelSize> imagePixelSize(const std::filesystem::path& path);

// All three with the page's stand-ins for absent values: empty checksum and zeros.
struct FileProperties {
    std::string checksum;
    double width = 0;
    double height = 0;
    int64_t sizeInBytes = 0;
};
FileProperties filePropertiesOf(const std::filesystem::path& path);

}  // namespace pp
