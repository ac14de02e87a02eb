/*
 * Shows one album of the photo catalogue as an image folder. Listing and counting run on the work
 * pool against the catalogue the source holds at that moment: `items` streams the child albums and
 * then the pictures through an `ItemSlicer`, stopping when the listing is cancelled, and always
 * ends the listing with the context. A watch hands a watcher to the `WatchController` that
 * subscribes to the source's change reports and notifies only when the album's digest differs
 * before and after a read.
 */
#include "core/catalogues/PhotoCatalogueFolder.h"

#include "base/MainQueue.h"
#include "core/catalogues/PhotoCatalogueImage.h"
#include "core/catalogues/PhotoCatalogueSource.h"
#include "core/images/ImageIdentifier.h"
#include "core/images/ImageLibraryContext.h"
#include "core/images/WatchController.h"

namespace pp {
namespace {

// Reports the watched album after each read of the catalogue that changed what it lists. Lives
// in the WatchController until the next watch replaces it.
class PhotoCatalogueWatcher : public Watcher {
public:
    PhotoCatalogueWatcher(std::shared_ptr<PhotoCatalogueSource> source, std::string localIdentifier,
                          std::function<void()> handler)
        : m_source(std::move(source)) {
        m_token =
            m_source->addChangeListener([localIdentifier = std::move(localIdentifier), handler = std::move(handler)](
                                            const PhotoCatalogue& before, const PhotoCatalogue& after) {
                // Changes elsewhere leave this album's digest equal, so they raise no
                // notification.
                if (before.albumDigest(localIdentifier) != after.albumDigest(localIdentifier)) handler();
            });
    }
    ~PhotoCatalogueWatcher() override { m_source->removeChangeListener(m_token); }

private:
    // Kept so the destructor can still unregister the listener.
    std::shared_ptr<PhotoCatalogueSource> m_source;
    int m_token = 0;
};

}  // namespace

PhotoCatalogueFolder::PhotoCatalogueFolder(std::shared_ptr<PhotoCatalogueSource> source, std::string localIdentifier,
                                           std::string title)
    : ImageFolder(source->context()),
      m_source(std::move(source)),
      m_localIdentifier(std::move(localIdentifier)),
      m_title(std::move(title)) {}

std::string PhotoCatalogueFolder::identifier() const {
    return std::string(identifier::kPhotoKitSourcePrefix) + "+" + m_localIdentifier;
}

std::optional<std::filesystem::path> PhotoCatalogueFolder::icon() {
    return m_source->albumIcon();
}

void PhotoCatalogueFolder::items(ItemsCallback completion) {
    // The returned flag is polled between entries; once set, the slicer aborts instead of
    // finishing.
    auto cancelled = m_context->beginListing(identifier());
    // Keeps the folder alive until the work pool has run the listing.
    auto self = std::static_pointer_cast<PhotoCatalogueFolder>(shared_from_this());
    m_context->workPool()->async([self, cancelled, completion = std::move(completion)] {
        ItemSlicer slicer(completion);
        // One catalogue is used for the whole listing; with no catalogue or an unknown album the
        // listing finishes empty.
        auto catalogue = self->m_source->catalogue();
        const auto* album = catalogue ? catalogue->album(self->m_localIdentifier) : nullptr;
        auto listing = [&]() -> bool {
            if (!album) return true;
            for (auto child : album->albums) {
                if (cancelled->load()) return false;
                const auto& entry = catalogue->albums[child];
                slicer.add(std::make_shared<PhotoCatalogueFolder>(self->m_source, entry.localIdentifier, entry.title));
            }
            for (auto picture : album->pictures) {
                if (cancelled->load()) return false;
                slicer.add(std::make_shared<PhotoCatalogueImage>(self->m_context, catalogue->pictures[picture]));
            }
            return true;
        };
        if (listing()) {
            slicer.finish();
        } else {
            slicer.abort();
        }
        // Reached on both the finished and the aborted path.
        self->m_context->endListing(self->identifier(), cancelled);
    });
}

void PhotoCatalogueFolder::pictureCount(std::function<void(int64_t)> completion) {
    auto self = std::static_pointer_cast<PhotoCatalogueFolder>(shared_from_this());
    m_context->workPool()->async([self, completion = std::move(completion)] {
        int64_t count = 0;
        auto catalogue = self->m_source->catalogue();
        if (const auto* album = catalogue ? catalogue->album(self->m_localIdentifier) : nullptr) {
            // Counts pictures when there are any, else child albums: 2 children and 5 pictures
            // give 5, 3 children and no pictures give 3.
            count = static_cast<int64_t>(!album->pictures.empty() ? album->pictures.size() : album->albums.size());
        }
        // The count is delivered on the main thread.
        mainqueue::post([completion, count] { completion(count); });
    });
}

void PhotoCatalogueFolder::watch(std::function<void(std::shared_ptr<ImageFolder>)> notification) {
    // The notification receives this folder, kept alive for as long as the watcher lives.
    auto self = shared_from_this();
    WatchController::shared().watch(std::make_unique<PhotoCatalogueWatcher>(
        m_source, m_localIdentifier, [self, notification = std::move(notification)] { notification(self); }));
}

}  // namespace pp
