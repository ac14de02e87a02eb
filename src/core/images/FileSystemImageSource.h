#pragma once

// The folders the user chose (through the open panel, by dropping, and the Pictures folder at
// every start) and the pictures in them. Lookups answer on the calling thread.
//
// Threads: any, except `presentOpenPanel`, which runs on the main thread.

#include "core/images/ImageSource.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace pp {

class ImageLibraryContext;

class FileSystemImageSource : public ImageSource {
public:
    explicit FileSystemImageSource(std::shared_ptr<ImageLibraryContext> context);

    std::string prefix() const override;
    void rootItems(RootFoldersCompletion completion) override;
    void image(const std::string& identifier, ImageLookup completion) override;
    void folder(const std::string& identifier, FolderLookup completion) override;

    // Asks the application's folder chooser for folders and adds them; nothing when cancelled.
    void presentOpenPanel();
    // Grants the folders (an already granted folder keeps its grant) and, when all succeeded,
    // posts the root change notification. Stops at the first failure.
    Result<void, ImageError> addFolders(const std::vector<std::filesystem::path>& folders);
    // Grants the Pictures folder; errors are ignored.
    void bookmarkPicturesFolder(const std::filesystem::path& folder);

private:
    Result<std::string, ImageError> addFolder(const std::filesystem::path& folder);

    std::shared_ptr<ImageLibraryContext> m_context;
};

}  // namespace pp
