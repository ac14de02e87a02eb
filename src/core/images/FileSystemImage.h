#pragma once

// A picture file below a folder the user chose. Its identifier carries the file's size and
// modification time, so a picture whose file changed is no longer found. The file's attributes are
// read once per picture object (objects are made anew for every lookup and listing). Any thread.

#include "core/images/Image.h"

#include <mutex>

namespace pp {

class FileSystemImage : public Image {
public:
    // `knownUrl`: the file's path when the caller already resolved it inside the granted folder.
    FileSystemImage(std::shared_ptr<ImageLibraryContext> context, std::string bookmarkName, std::string relativePath,
                    std::optional<std::filesystem::path> knownUrl = std::nullopt);

    std::string identifier() const override;
    std::optional<std::filesystem::path> url() override;
    int64_t filesize() override;
    std::optional<double> lastModified() override;

    const std::string& bookmarkName() const { return m_bookmarkName; }
    const std::string& relativePath() const { return m_relativePath; }

private:
    struct Attributes {
        int64_t size = 0;                // 0 when the attributes cannot be read
        std::optional<double> modified;  // seconds since 1970
    };

    std::optional<std::filesystem::path> resolvedUrl() const;
    Attributes attributes() const;

    std::string m_bookmarkName;
    std::string m_relativePath;
    mutable std::mutex m_mutex;
    mutable std::optional<std::filesystem::path> m_url;
    mutable std::mutex m_attributesMutex;
    mutable std::optional<Attributes> m_attributes;
};

}  // namespace pp
