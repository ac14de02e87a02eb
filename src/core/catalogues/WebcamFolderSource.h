#pragma once

// The media library's "photo booth" source on this desktop: the folders webcam programs save
// into below the user's Pictures folder ("Webcam" for Cheese, "Camera" and "Snapshot" for GNOME
// Snapshot). It has one root group, named "Webcam", whose child groups are those of the folders
// that exist; a child group lists the pictures in its folder. Identifiers follow the media
// library's layout with the media source identifier "webcam": a folder is
// "VQMediaLibrarySourcePrefix+webcam+<group>", a picture carries its file size and modification
// time, so a picture whose file changed is no longer found.
//
// Threads: any, except `watch`, which must be called on the main thread.

#include "core/images/ImageSource.h"

#include <filesystem>
#include <memory>

namespace pp {

class ImageLibraryContext;

class WebcamFolderSource : public ImageSource, public std::enable_shared_from_this<WebcamFolderSource> {
public:
    static constexpr const char* kMediaSourceIdentifier = "webcam";
    static constexpr const char* kRootGroup = "root";

    WebcamFolderSource(std::shared_ptr<ImageLibraryContext> context, std::filesystem::path picturesDirectory);

    std::string prefix() const override;
    void rootItems(RootFoldersCompletion completion) override;
    void image(const std::string& identifier, ImageLookup completion) override;
    void folder(const std::string& identifier, FolderLookup completion) override;

    // The webcam folders that exist, in title order.
    std::vector<std::string> existingGroups() const;
    std::filesystem::path groupPath(const std::string& group) const { return m_pictures / group; }
    const std::shared_ptr<ImageLibraryContext>& context() const { return m_context; }

private:
    std::shared_ptr<ImageLibraryContext> m_context;
    std::filesystem::path m_pictures;
};

}  // namespace pp
