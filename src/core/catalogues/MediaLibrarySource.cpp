/*
 * Presents the media index as a picture source, beside an optional webcam source, behind the image
 * library's folder and image interfaces. `start` connects the index on a worker thread, then on
 * the main thread installs the index watch and posts a root-items change; `rootItems` offers the
 * index's root group only once connected. Groups are identified by the root marker or a folder
 * URL, and images carry size, modified time and file URL in their identifiers, which lookups parse
 * back, forwarding webcam identifiers to the webcam source. Index queries block, so lookups and
 * listings run on the work pool. Index changes are debounced by a generation counter and fanned
 * out to listeners registered by `IndexWatcher`.
 */
#include "core/catalogues/MediaLibrarySource.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/NotificationCenter.h"
#include "core/catalogues/MediaIndex.h"
#include "core/catalogues/WebcamFolderSource.h"
#include "core/images/Image.h"
#include "core/images/ImageFolder.h"
#include "core/images/ImageIdentifier.h"
#include "core/images/ImageLibrary.h"
#include "core/images/ImageLibraryContext.h"
#include "core/images/WatchController.h"

#include <glib.h>

#include <algorithm>

namespace pp {
namespace {

// The one error that every failed lookup gives, whatever the reason.
ImageError missing() {
    return ImageError::of(GeneralError::pictureNotExists);
}

// Folder identifier layout: prefix, index source marker, then the group. `folder` reads the group
// back from the third component on.
std::string groupIdentifier(const std::string& group) {
    return identifier::join({identifier::kMediaLibrarySourcePrefix, MediaLibrarySource::kIndexSourceIdentifier, group});
}

// A picture of the index; what the page sees comes from the index, the renditions from its file.
class IndexImage : public Image {
public:
    IndexImage(std::shared_ptr<ImageLibraryContext> context, IndexedPicture picture)
        : Image(std::move(context)), m_picture(std::move(picture)) {}

    // Components in order: prefix, file size, modified time, source marker, URL. `image` and
    // `indexImage` read them at positions 1 and 3, and from 4 on.
    std::string identifier() const override {
        return identifier::join({identifier::kMediaLibrarySourcePrefix, std::to_string(m_picture.fileSize),
                                 identifier::floatingText(m_picture.modified),
                                 MediaLibrarySource::kIndexSourceIdentifier, m_picture.url});
    }
    std::optional<std::filesystem::path> url() override { return m_picture.file; }
    // The index's capture time wins; only when there is none does the base Image work out a date.
    std::optional<double> exifDate() override {
        if (m_picture.created) return m_picture.created;
        return Image::exifDate();
    }
    int64_t filesize() override { return m_picture.fileSize; }
    std::optional<double> lastModified() override { return m_picture.modified; }

private:
    IndexedPicture m_picture;
};

// Reports the watched group after each settled change of the index; lives in the WatchController
// until the next watch replaces it.
class IndexWatcher : public Watcher {
public:
    // Registers on construction and removes the same token on destruction, so replacing this
    // watcher in the WatchController ends its notices. The shared_ptr keeps the source alive for
    // that removal.
    IndexWatcher(std::shared_ptr<MediaLibrarySource> source, std::function<void()> handler)
        : m_source(std::move(source)), m_token(m_source->addChangeListener(std::move(handler))) {}
    ~IndexWatcher() override { m_source->removeChangeListener(m_token); }
    IndexWatcher(const IndexWatcher&) = delete;
    IndexWatcher& operator=(const IndexWatcher&) = delete;

private:
    std::shared_ptr<MediaLibrarySource> m_source;
    int m_token = 0;
};

// A group of the index: its root group, whose child groups are the folders with pictures, or one
// folder, which lists its pictures.
class IndexGroup : public ImageFolder {
public:
    IndexGroup(std::shared_ptr<MediaLibrarySource> source, std::string group)
        : ImageFolder(source->context()), m_source(std::move(source)), m_group(std::move(group)) {}

    std::string identifier() const override { return groupIdentifier(m_group); }
    // The root is always "Photos". A folder shows its display basename, falling back to the raw
    // file name, or shows the group text itself when it is not a file URL.
    std::optional<std::string> name() override {
        if (isRoot()) return "Photos";
        auto path = pathOfFileUrl(m_group);
        if (!path) return m_group;
        GCharPtr display(g_filename_display_basename(path->c_str()));
        return display ? std::string(display.get()) : path->filename().string();
    }
    std::optional<std::filesystem::path> icon() override {
        // A cached icon whose file still exists is reused. Otherwise the configured provider is
        // asked for the folder's PNG, and an empty or missing answer falls back to the generated
        // folder icon.
        if (auto cached = iconCacheURL(CheckExists::yes); cached && cached.value()) return cached.value();
        std::optional<std::string> png;
        const auto& provider = m_context->configuration().folderIconProvider;
        if (auto path = pathOfFileUrl(m_group); path && provider) png = provider(*path);
        if (!png || png->empty()) png = generatedFolderIcon();
        return writeIcon(*png);
    }

    void items(ItemsCallback completion) override {
        // The listing registers under this identifier and gets a cancel flag. `endListing` runs
        // after either branch has delivered its last response.
        auto cancelled = m_context->beginListing(identifier());
        auto self = std::static_pointer_cast<IndexGroup>(shared_from_this());
        m_context->workPool()->async([self, cancelled, completion = std::move(completion)] {
            if (self->isRoot()) {
                self->listFolders(*cancelled, completion);
            } else {
                self->listPictures(*cancelled, completion);
            }
            self->m_context->endListing(self->identifier(), cancelled);
        });
    }

    void pictureCount(std::function<void(int64_t)> completion) override {
        auto self = std::static_pointer_cast<IndexGroup>(shared_from_this());
        m_context->workPool()->async([self, completion = std::move(completion)] {
            // Only pictures are counted; the root group has child groups only.
            int64_t count = 0;
            if (!self->isRoot()) {
                // A failed count is logged and reported as zero; either way the completion runs on
                // the main queue.
                auto counted = self->m_source->index()->pictureCount(self->m_group);
                if (counted)
                    count = counted.value();
                else
                    log::error("{}", counted.error().description());
            }
            mainqueue::post([completion, count] { completion(count); });
        });
    }

    void watch(std::function<void(std::shared_ptr<ImageFolder>)> notification) override {
        auto self = shared_from_this();
        // Registration goes through the WatchController on the main thread, where the index's
        // watch also reports.
        auto start = [self, source = m_source, notification = std::move(notification)] {
            WatchController::shared().watch(
                std::make_unique<IndexWatcher>(source, [self, notification] { notification(self); }));
        };
        // The lookup that made this folder may have answered on a worker thread.
        if (mainqueue::isMainThread()) {
            start();
        } else {
            mainqueue::post(std::move(start));
        }
    }

private:
    bool isRoot() const { return m_group == MediaLibrarySource::kRootGroup; }

    void listFolders(const std::atomic<bool>& cancelled, const ItemsCallback& completion) {
        ItemSlicer slicer(completion);
        auto folders = m_source->index()->folders();
        if (!folders) log::error("{}", folders.error().description());
        // A failed folder query is logged, and the listing finishes empty rather than failing.
        for (const auto& folder : folders ? folders.value() : std::vector<IndexedFolder>()) {
            // Cancellation aborts the slicer instead of finishing it.
            if (cancelled.load()) return slicer.abort();
            slicer.add(std::make_shared<IndexGroup>(m_source, folder.url));
        }
        slicer.finish();
    }

    // Pictures come as the media library delivers them: slices of 51, each page of the index
    // handed on as soon as it was read.
    void listPictures(const std::atomic<bool>& cancelled, const ItemsCallback& completion) {
        const auto& index = m_source->index();
        // The total bounds the paging. If it cannot be read, the loop never runs and a single
        // empty final response is sent.
        auto total = index->pictureCount(m_group);
        if (!total) log::error("{}", total.error().description());
        std::vector<ImageItem> pending;
        int64_t slice = 1;
        const int64_t pageSize = m_source->pageSize();
        // Example: 120 pictures with a page size of 100 read offsets 0 and 100; the second page
        // has 20 rows, which ends the loop.
        for (int64_t offset = 0; total && offset < total.value(); offset += pageSize) {
            auto page = index->pictures(m_group, offset, pageSize);
            if (!page) {
                log::error("{}", page.error().description());
                // A failed page stops the paging; what is pending still goes out as the final
                // slice below.
                break;
            }
            for (auto& picture : page.value()) {
                if (cancelled.load()) {
                    // On cancellation the pending pictures go out in one last response, flagged
                    // differently from a normal end, and the listing stops.
                    completion(ImageItemsResponse{std::move(pending), ItemsFlags{slice, true, true}});
                    return;
                }
                // A slice is sent only once it holds more than kMaxSliceSize, so each full slice
                // carries kMaxSliceSize + 1 pictures. Slice numbers start at 1 and count up.
                if (pending.size() > ImageFolder::kMaxSliceSize) {
                    completion(ImageItemsResponse{std::move(pending), ItemsFlags{slice++, false, false}});
                    pending.clear();
                }
                pending.emplace_back(std::make_shared<IndexImage>(m_context, std::move(picture)));
            }
            // The index changed under the listing: what was read is what there is.
            if (static_cast<int64_t>(page.value().size()) < pageSize) break;
        }
        // The final response carries the rest, possibly nothing, under the current slice number.
        completion(ImageItemsResponse{std::move(pending), ItemsFlags{slice, true, false}});
    }

    std::shared_ptr<MediaLibrarySource> m_source;
    std::string m_group;
};

}  // namespace

std::shared_ptr<MediaLibrarySource> MediaLibrarySource::create(std::shared_ptr<ImageLibraryContext> context,
                                                               std::shared_ptr<MediaIndex> index,
                                                               std::shared_ptr<WebcamFolderSource> webcam,
                                                               int64_t pageSize) {
    // The page size is clamped to at least 1, since a zero page would never advance the offset in
    // `listPictures`.
    return std::shared_ptr<MediaLibrarySource>(new MediaLibrarySource(
        std::move(context), std::move(index), std::move(webcam), std::max<int64_t>(1, pageSize)));
}

MediaLibrarySource::MediaLibrarySource(std::shared_ptr<ImageLibraryContext> context, std::shared_ptr<MediaIndex> index,
                                       std::shared_ptr<WebcamFolderSource> webcam, int64_t pageSize)
    : m_context(std::move(context)), m_index(std::move(index)), m_webcam(std::move(webcam)), m_pageSize(pageSize) {}

void MediaLibrarySource::start(std::function<void()> ready) {
    std::weak_ptr<MediaLibrarySource> weak = shared_from_this();
    // Captures a weak pointer and the index itself, because `connect` blocks on D-Bus and a source
    // dropped in the meantime must not get a watch.
    m_context->workPool()->async([weak, index = m_index, ready = std::move(ready)] {
        // A test run reads whatever index its session bus carries: the private one of its fixture,
        // or none.
        const bool connected = index->connect();
        // Back on the main thread, where `watch` must be called. `ready` runs whether or not the
        // index connected and whether or not the source still exists.
        mainqueue::post([weak, connected, ready] {
            auto self = weak.lock();
            if (self && connected) {
                self->m_index->watch([weak] {
                    if (auto source = weak.lock()) source->indexChanged();
                });
                // Tells the library its root items changed, since `rootItems` now includes the
                // index group.
                self->m_context->notifications().post(kImageLibraryRootItemsDidChange);
            }
            if (ready) ready();
        });
    });
}

std::string MediaLibrarySource::prefix() const {
    return identifier::kMediaLibrarySourcePrefix;
}

void MediaLibrarySource::rootItems(RootFoldersCompletion completion) {
    std::vector<std::shared_ptr<ImageFolder>> folders;
    // One root group per media source that has loaded, the index's first.
    if (m_index->connected()) folders.push_back(std::make_shared<IndexGroup>(shared_from_this(), kRootGroup));
    if (m_webcam) {
        // The webcam's groups are appended after the index's. A webcam failure leaves only the
        // index group.
        m_webcam->rootItems([&folders](Result<std::vector<std::shared_ptr<ImageFolder>>, ImageError> webcam) {
            if (!webcam) return;
            for (auto& folder : webcam.value()) folders.push_back(std::move(folder));
        });
    }
    completion(std::move(folders));
}

// Index reads block on D-Bus, so calls from the main thread move to the work pool and calls from
// elsewhere run inline. The completion therefore runs on whichever thread did the read.
void MediaLibrarySource::offMainThread(std::function<void()> read) const {
    if (mainqueue::isMainThread()) {
        m_context->workPool()->async(std::move(read));
    } else {
        read();
    }
}

void MediaLibrarySource::image(const std::string& identifier, ImageLookup completion) {
    auto components = identifier::split(identifier);
    // An index or webcam image identifier needs at least five components, the URL being the fifth
    // on.
    if (components.size() <= 4) return completion(fail(missing()));
    if (components[3] == WebcamFolderSource::kMediaSourceIdentifier && m_webcam) {
        return m_webcam->image(identifier, std::move(completion));
    }
    if (components[3] != kIndexSourceIdentifier || !m_index->connected()) return completion(fail(missing()));
    auto self = shared_from_this();
    offMainThread([self, components = std::move(components), completion = std::move(completion)] {
        self->indexImage(components, completion);
    });
}

void MediaLibrarySource::indexImage(const std::vector<std::string>& components, const ImageLookup& completion) {
    // An unparsable size becomes 0 and is then compared like any other.
    const auto size = identifier::parseInteger(components[1]).value_or(0);
    const auto url = identifier::joinFrom(components, 4);
    // The lookup keys on the URL. The size check below turns a changed file into missing: an
    // identifier holding 2048 bytes fails against an index now reporting 4096.
    auto found = m_index->picture(url);
    if (!found) log::error("{}", found.error().description());
    // Only what the index lists as a picture, and only while its file has the size it had.
    if (!found || !found.value() || found.value()->fileSize != size) return completion(fail(missing()));
    completion(std::shared_ptr<Image>(std::make_shared<IndexImage>(m_context, std::move(*found.value()))));
}

void MediaLibrarySource::folder(const std::string& identifier, FolderLookup completion) {
    const auto components = identifier::split(identifier);
    // A folder identifier needs at least three components: prefix, source marker and group.
    if (components.size() <= 2) {
        log::error("identifer has too few '+' separated components");
        return completion(fail(missing()));
    }
    if (components[1] == WebcamFolderSource::kMediaSourceIdentifier && m_webcam) {
        return m_webcam->folder(identifier, std::move(completion));
    }
    if (components[1] != kIndexSourceIdentifier || !m_index->connected()) return completion(fail(missing()));
    auto group = identifier::joinFrom(components, 2);
    // The root needs no query, so it is answered at once, on the caller's thread.
    if (group == kRootGroup) {
        return completion(std::shared_ptr<ImageFolder>(std::make_shared<IndexGroup>(shared_from_this(), group)));
    }
    auto self = shared_from_this();
    offMainThread(
        [self, group = std::move(group), completion = std::move(completion)] { self->indexFolder(group, completion); });
}

void MediaLibrarySource::indexFolder(const std::string& group, const FolderLookup& completion) {
    auto listed = m_index->hasFolder(group);
    if (!listed) log::error("{}", listed.error().description());
    // A folder exists only while the index counts at least one picture in it.
    if (!listed || !listed.value()) return completion(fail(missing()));
    completion(std::shared_ptr<ImageFolder>(std::make_shared<IndexGroup>(shared_from_this(), group)));
}

int MediaLibrarySource::addChangeListener(std::function<void()> listener) {
    // Tokens only increase, so a removed token is never reused.
    const int token = m_nextListener++;
    m_listeners.emplace(token, std::move(listener));
    return token;
}

void MediaLibrarySource::removeChangeListener(int token) {
    m_listeners.erase(token);
}

void MediaLibrarySource::indexChanged() {
    // The miner writes a batch of files in several transactions; the watch reports once they settled.
    const auto generation = ++m_changeGeneration;
    std::weak_ptr<MediaLibrarySource> weak = shared_from_this();
    mainqueue::postAfter(std::chrono::milliseconds(kSettleMilliseconds), [weak, generation] {
        auto self = weak.lock();
        if (!self || generation != self->m_changeGeneration) return;
        // A listener may end its own watch, so the listeners are copied first.
        auto listeners = self->m_listeners;
        for (auto& [token, listener] : listeners) listener();
    });
}

}  // namespace pp
