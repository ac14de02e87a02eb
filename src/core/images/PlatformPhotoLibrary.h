#pragma once

// The picture sources of this platform: the photo catalogue source (when there is one) and the
// folders the user chose. Creating it grants the user's Pictures folder.
//
// Threads: any. `rootItems` blocks its calling thread while it waits for each source in turn, so
// callers run it on a work queue, never on the main thread.

#include "core/images/FileSystemImageSource.h"
#include "core/images/ImageFolder.h"

#include <memory>
#include <vector>

namespace pp {

class ImageLibraryContext;

using RootItemsCompletion = std::function<void(Result<ImageItemsResponse, ImageError>)>;

class PlatformPhotoLibrary {
public:
    // `imageLibrarySource`: the photo catalogue source, none until one exists on this platform.
    explicit PlatformPhotoLibrary(std::shared_ptr<ImageLibraryContext> context,
                                  std::shared_ptr<ImageSource> imageLibrarySource = nullptr);

    const std::shared_ptr<FileSystemImageSource>& fileSystemSource() const { return m_fileSystemSource; }
    const std::shared_ptr<ImageSource>& imageLibrarySource() const { return m_imageLibrarySource; }

    // The photo catalogue source first, then the chosen folders.
    std::vector<std::shared_ptr<ImageSource>> sources() const;
    // The source whose prefix the identifier starts with, or none.
    std::shared_ptr<ImageSource> source(const std::string& identifier) const;
    // All sources' top-level folders as one slice; errors only when no folder was found at all.
    void rootItems(RootItemsCompletion completion) const;

private:
    std::shared_ptr<ImageLibraryContext> m_context;
    std::shared_ptr<FileSystemImageSource> m_fileSystemSource;
    std::shared_ptr<ImageSource> m_imageLibrarySource;
};

}  // namespace pp
