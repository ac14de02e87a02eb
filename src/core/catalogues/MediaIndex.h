#pragma once

// The desktop's media index (Tracker 3, the file miner's SPARQL endpoint on the session bus) as
// the media library reads it: the folders that hold indexed pictures (`nfo:Image`), the pictures
// of one folder a page at a time, one picture by its file URL, and a notice after each change of
// the index (`TrackerNotifier`).
//
// The index is only used when it is running: `connect` asks the bus whether the miner's name has
// an owner and never starts it, so a desktop without the index just has nothing listed. A folder
// or file URL from an identifier reaches a query only as the IRI of a canonical local file URL,
// checked for the query; numbers go in as bound parameters.
//
// Threads: the reads and `connect` block their calling thread on D-Bus, so they run on worker
// threads, never on the main thread; they may run on several threads at once. `watch` is called on
// the main thread and reports there.

#include "base/Result.h"
#include "core/images/ImageError.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pp {

struct IndexedFolder {
    std::string url;  // "file:///…"
    std::filesystem::path path;
    int64_t pictureCount = 0;
};

struct IndexedPicture {
    std::string url;  // the file's URL, the picture's identity in the index
    std::filesystem::path file;
    std::string folderUrl;
    int64_t fileSize = 0;
    double modified = 0;            // seconds since 1970
    std::optional<double> created;  // the capture time the index read from the file, if any
};

class MediaIndex {
public:
    static constexpr const char* kBusName = "org.freedesktop.Tracker3.Miner.Files";

    // `busName`: the endpoint's well-known name on the session bus.
    explicit MediaIndex(std::string busName = kBusName);
    ~MediaIndex();
    MediaIndex(const MediaIndex&) = delete;
    MediaIndex& operator=(const MediaIndex&) = delete;

    // Connects when the index is running; true when connected (now or before). Logs one line the
    // first time the index cannot be reached. Never on the main thread.
    bool connect();
    bool connected() const;

    // The folders that hold indexed pictures, by URL, with their picture counts.
    Result<std::vector<IndexedFolder>, ImageError> folders();
    Result<int64_t, ImageError> pictureCount(const std::string& folderUrl);
    // Pictures of one folder in file-name order, `limit` from `offset` on.
    Result<std::vector<IndexedPicture>, ImageError> pictures(const std::string& folderUrl, int64_t offset,
                                                             int64_t limit);
    // The indexed picture stored at the file URL, or none.
    Result<std::optional<IndexedPicture>, ImageError> picture(const std::string& url);
    // Whether the index lists pictures in the folder.
    Result<bool, ImageError> hasFolder(const std::string& folderUrl);

    // The text of the query `pictures` runs, with the numbers filled in (for running the same
    // query elsewhere, as the benchmark does); none when the URL is not a local folder's.
    static std::optional<std::string> picturesQuery(const std::string& folderUrl, int64_t offset, int64_t limit);

    // Calls `changed` on the main thread after each batch of changes to the index. One listener;
    // a later call replaces it. Main thread only; does nothing until connected.
    void watch(std::function<void()> changed);

private:
    struct Connected;  // the bus and the index's connection, fixed once made
    struct Watch;      // the notifier; main thread

    std::shared_ptr<const Connected> connection() const;

    std::string m_busName;
    mutable std::mutex m_mutex;
    std::shared_ptr<const Connected> m_connected;
    bool m_reportedUnavailable = false;
    std::unique_ptr<Watch> m_watch;
};

// The local path of a "file://" URL, or none.
std::optional<std::filesystem::path> pathOfFileUrl(const std::string& url);

}  // namespace pp
