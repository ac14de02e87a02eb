#pragma once

// Zip archives written with minizip for the tests, including hostile ones (names that leave the
// target, links).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pp::test {

struct ZipEntry {
    std::string name;
    std::string content;
    bool symbolicLink = false;
};

inline void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    zipFile archive = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_TRUE(archive);
    for (const auto& entry : entries) {
        zip_fileinfo info{};
        // Made on Unix (3), so the high bits of the external attributes are the file mode.
        const unsigned mode = entry.symbolicLink ? (S_IFLNK | 0777) : (S_IFREG | 0644);
        info.external_fa = static_cast<uLong>(mode) << 16;
        ASSERT_EQ(zipOpenNewFileInZip4_64(archive, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                          Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                          Z_DEFAULT_STRATEGY, nullptr, 0, (3 << 8) | 20, 0, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(archive, entry.content.data(), static_cast<unsigned>(entry.content.size())),
                  ZIP_OK);
        zipCloseFileInZip(archive);
    }
    zipClose(archive, nullptr);
}

// An archive of one entry holding `size` zero bytes, written by minizip a megabyte at a time: a
// real deflate bomb, with true sizes and CRC, about a thousandth of its content's size.
inline void writeZerosZip(const std::filesystem::path& path, const std::string& name, std::uint64_t size) {
    zipFile archive = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_TRUE(archive);
    zip_fileinfo info{};
    info.external_fa = static_cast<uLong>(S_IFREG | 0644) << 16;
    ASSERT_EQ(zipOpenNewFileInZip4_64(archive, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_BEST_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                      (3 << 8) | 20, 0, 0),
              ZIP_OK);
    const std::string zeros(1 << 20, '\0');
    for (std::uint64_t written = 0; written < size; written += zeros.size()) {
        const auto count = static_cast<unsigned>(std::min<std::uint64_t>(zeros.size(), size - written));
        ASSERT_EQ(zipWriteInFileInZip(archive, zeros.data(), count), ZIP_OK);
    }
    zipCloseFileInZip(archive);
    zipClose(archive, nullptr);
}

}  // namespace pp::test
