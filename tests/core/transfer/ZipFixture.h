#pragma once

// Zip archives written with minizip for the tests, including hostile ones (names that leave the
// target, links).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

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

}  // namespace pp::test
