#pragma once

// The media library: the pictures of the desktop's media index as the main source and the webcam
// folders as the photo booth source, shown when there is no photo catalogue. Each source has one
// root group among the root folders: the index's ("Photos") lists the folders that hold indexed
// pictures as child groups, each listing its pictures; the webcam source's is WebcamFolderSource's.
//
// Identifiers have the media library's layout with the media source identifiers "tracker" and
// "webcam": a folder is "VQMediaLibrarySourcePrefix+<source>+<group>" (the index's groups are
// "root" and the folders' file URLs), a picture "VQMediaLibrarySourcePrefix+<file size>+<modified>
// +<source>+<object>" (the index's objects are the pictures' file URLs). A picture whose size
// changed since its identifier was issued is no longer found. Identifiers stay the same across
// reads of the index and across runs.
//
// The index is reached in the background after `start`; until then and when it is not running
// (test runs included: they see the private index of their fixture, or none), it contributes no
// root group and none of its lookups succeed, while the webcam folders work.
// A folder's pictures are read in pages (the count first, then page by page), each page delivered
// as it arrives. Every change of the index is reported to the current watch of one of its groups.
//
// Threads: `start` and watches on the main thread; lookups and listings on any thread. Reads of the
// index never run on the main thread: a lookup made there is answered from the worker pool.

#include "core/images/ImageSource.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace pp {

class ImageLibraryContext;
class MediaIndex;
class WebcamFolderSource;

class MediaLibrarySource : public ImageSource, public std::enable_shared_from_this<MediaLibrarySource> {
public:
    static constexpr const char* kIndexSourceIdentifier = "tracker";
    static constexpr const char* kRootGroup = "root";
    // Pictures read from the index per query.
    static constexpr int64_t kPageSize = 500;
    // Changes of the index are reported this long after the last one of a burst.
    static constexpr int kSettleMilliseconds = 300;

    // `webcam`: the photo booth source, none without a Pictures folder.
    static std::shared_ptr<MediaLibrarySource> create(std::shared_ptr<ImageLibraryContext> context,
                                                      std::shared_ptr<MediaIndex> index,
                                                      std::shared_ptr<WebcamFolderSource> webcam,
                                                      int64_t pageSize = kPageSize);

    // Connects to the index on the worker pool and then, on the main thread, watches it, tells the
    // page that the root folders changed and calls `ready` (whether or not the index is there).
    void start(std::function<void()> ready = {});

    std::string prefix() const override;
    void rootItems(RootFoldersCompletion completion) override;
    void image(const std::string& identifier, ImageLookup completion) override;
    void folder(const std::string& identifier, FolderLookup completion) override;

    // Listeners run on the main thread after the index changed.
    int addChangeListener(std::function<void()> listener);
    void removeChangeListener(int token);

    const std::shared_ptr<MediaIndex>& index() const { return m_index; }
    const std::shared_ptr<ImageLibraryContext>& context() const { return m_context; }
    int64_t pageSize() const { return m_pageSize; }

private:
    MediaLibrarySource(std::shared_ptr<ImageLibraryContext> context, std::shared_ptr<MediaIndex> index,
                       std::shared_ptr<WebcamFolderSource> webcam, int64_t pageSize);
    void indexChanged();
    // Runs `read` on the calling thread, or on the worker pool when called on the main thread.
    void offMainThread(std::function<void()> read) const;
    void indexImage(const std::vector<std::string>& components, const ImageLookup& completion);
    void indexFolder(const std::string& group, const FolderLookup& completion);

    std::shared_ptr<ImageLibraryContext> m_context;
    std::shared_ptr<MediaIndex> m_index;
    std::shared_ptr<WebcamFolderSource> m_webcam;
    int64_t m_pageSize;

    // Main thread.
    std::map<int, std::function<void()>> m_listeners;
    int m_nextListener = 1;
    uint64_t m_changeGeneration = 0;
};

}  // namespace pp
