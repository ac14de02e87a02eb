#pragma once

// The properties of a file that answers to the page carry: Base64 MD5 checksum, pixel size and
// byte size. Missing values read as empty or zero. Any thread.

#include <cstdint>
#include <filesystem>
#include <string>

namespace pp {

struct ImageFileProperties {
    static ImageFileProperties of(const std::filesystem::path& file);

    std::string checksum;  // "" when the file cannot be read
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    int64_t byteSize = 0;
};

}  // namespace pp
