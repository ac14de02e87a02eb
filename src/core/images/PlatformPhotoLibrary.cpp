/*
 * Combines this platform's picture sources. It owns a file system source and, optionally, a photo
 * catalogue source, and it routes each identifier to the source whose prefix it carries. It merges
 * every source's top-level folders into one slice by asking the sources one after another.
 */
#include "core/images/PlatformPhotoLibrary.h"

#include "base/Log.h"
#include "core/images/ImageIdentifier.h"
#include "core/images/ImageLibraryContext.h"

#include <future>

namespace pp {

PlatformPhotoLibrary::PlatformPhotoLibrary(std::shared_ptr<ImageLibraryContext> context,
                                           std::shared_ptr<ImageSource> imageLibrarySource)
    : m_context(std::move(context)),
      m_fileSystemSource(std::make_shared<FileSystemImageSource>(m_context)),
      m_imageLibrarySource(std::move(imageLibrarySource)) {
    // When the configuration names a Pictures directory, that directory is bookmarked at
    // construction.
    if (const auto& pictures = m_context->configuration().picturesDirectory) {
        m_fileSystemSource->bookmarkPicturesFolder(*pictures);
    }
}

std::vector<std::shared_ptr<ImageSource>> PlatformPhotoLibrary::sources() const {
    std::vector<std::shared_ptr<ImageSource>> list;
    if (m_imageLibrarySource) list.push_back(m_imageLibrarySource);
    list.push_back(m_fileSystemSource);
    return list;
}

std::shared_ptr<ImageSource> PlatformPhotoLibrary::source(const std::string& identifier) const {
    for (const auto& candidate : sources()) {
        const auto prefix = candidate->prefix();
        // Sources with an empty prefix never match, and the first match in sources() order wins.
        if (!prefix.empty() && identifier::prefixOf(identifier) == prefix) return candidate;
    }
    return nullptr;
}

void PlatformPhotoLibrary::rootItems(RootItemsCompletion completion) const {
    std::vector<ImageItem> items;
    std::optional<ImageError> lastError;
    for (const auto& candidate : sources()) {
        // Each source answers before the next is asked; a source may answer on another thread.
        std::promise<Result<std::vector<std::shared_ptr<ImageFolder>>, ImageError>> answer;
        auto answered = answer.get_future();
        candidate->rootItems([&answer](Result<std::vector<std::shared_ptr<ImageFolder>>, ImageError> result) {
            answer.set_value(std::move(result));
        });
        // get() waits until the source's completion has run, whatever thread it runs on.
        auto result = answered.get();
        if (!result) {
            log::error("Error retrieving filesystem root items: {}", result.error().description());
            lastError = result.error();
            continue;
        }
        for (auto& folder : result.value()) items.emplace_back(std::move(folder));
    }
    // A failed source is logged and skipped; failure is reported only when some source failed and
    // no source gave any folder.
    if (lastError && items.empty()) return completion(fail(*lastError));
    completion(ImageItemsResponse{std::move(items), ItemsFlags{1, true, false}});
}

}  // namespace pp
