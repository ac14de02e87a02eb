#pragma once

// The image library: retained copies and the platform's picture sources. Also decides which files
// the local server may hand out under "_file" (renditions, icons, retained copies and the
// pictures of granted folders).
//
// Threads: any; `images` runs on the library's work pool and answers there.

#include "core/images/PlatformPhotoLibrary.h"
#include "core/images/RetainedImageSource.h"

#include "base/WorkPool.h"

#include <filesystem>
#include <memory>

namespace pp {

inline constexpr const char* kImageLibraryRootItemsDidChange = "VQImageLibraryRootItemsDidChange";

class ImageLibrary {
public:
    ImageLibrary(std::shared_ptr<ImageLibraryContext> context,
                 std::shared_ptr<ImageSource> imageLibrarySource = nullptr);

    const std::shared_ptr<ImageLibraryContext>& context() const { return m_context; }
    RetainedImageSource& retainedImagesSource() { return m_retainedImagesSource; }
    PlatformPhotoLibrary& platformLibrary() { return m_platformLibrary; }

    // The pictures for the identifiers, retained copies first; identifiers nothing resolves are
    // left out. Answers on the work pool.
    void images(const std::vector<std::string>& identifiers,
                std::function<void(std::vector<std::shared_ptr<Image>>)> completion);
    // The same, on the calling thread.
    std::vector<std::shared_ptr<Image>> imagesNow(const std::vector<std::string>& identifiers);

    // Looks the pictures up and makes exactly them the retained set of the context. Runs on the
    // library's retention queue, one list at a time, because it blocks until every copy ended.
    void setRetained(const std::vector<std::string>& identifiers, const std::string& context,
                     std::function<void(int64_t position, int64_t total)> progress,
                     std::function<void(Result<void, ImageError>)> completion);

    // Whether "_file" may serve this canonical path.
    bool isServable(const std::filesystem::path& canonical);

private:
    std::shared_ptr<ImageLibraryContext> m_context;
    RetainedImageSource m_retainedImagesSource;
    PlatformPhotoLibrary m_platformLibrary;
    WorkPool m_retentionQueue{1};
};

}  // namespace pp
