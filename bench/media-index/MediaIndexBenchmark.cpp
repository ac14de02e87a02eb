// The media library's first page from the desktop's media index: a folder of the private index
// (tests/fixtures/tracker/with-private-tracker.sh with PP_PRIVATE_TRACKER_MANY pictures in "Many")
// is listed, and the time from the request until the first 500 pictures were delivered is taken,
// against `tracker3 sparql` running the same query (the first page, LIMIT 500) on the same index
// in the same run. Target: within 100 ms. Run by hand through bench/media-index/run.sh.

#include "core/catalogues/MediaIndex.h"
#include "core/catalogues/MediaLibrarySource.h"
#include "core/images/ImageFolder.h"
#include "core/images/ImageLibraryContext.h"

#include "../common/BenchSupport.h"

#include "base/GObjectPtr.h"
#include "base/MainQueue.h"
#include "base/Paths.h"
#include "base/Settings.h"

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    using namespace pp;
    mainqueue::markMainThread();
    // Without this variable there is no indexed folder to list. Exit code 2 marks a wrong way of
    // starting the program; the failures found later at run time return 1.
    const char* indexed = std::getenv("PP_MEDIA_INDEX_PICTURES");
    if (!indexed) {
        std::fprintf(stderr, "run through bench/media-index/run.sh (needs the private media index)\n");
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(indexed) / "Many";
    // The index and the peer's query both name the folder by its file URI, not its path, so the
    // path is turned into a URI once here and reused.
    GCharPtr url(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
    const std::string folderUrl = url.get();

    // The process id makes the scratch folder unique, so two runs at the same time keep separate
    // settings and temporary files.
    const auto scratch = std::filesystem::temp_directory_path() / ("pp-media-index-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch / "tmp");
    DeviceStorageManager settings(scratch / "settings.json");
    ImageLibraryConfiguration configuration;
    configuration.temporaryDirectory = scratch / "tmp";
    configuration.retainedImagesDirectory = scratch / "Retained Images";
    configuration.settings = &settings;
    configuration.software = "Passepartout bench";
    auto context = ImageLibraryContext::create(configuration);
    auto source = MediaLibrarySource::create(context, std::make_shared<MediaIndex>(), nullptr);
    std::promise<void> ready;
    // start reports completion only through the callback. runUntil keeps the main queue turning
    // until the promise is fulfilled or 30 s pass. After a timeout, connected() is what decides
    // whether the run goes on.
    source->start([&] { ready.set_value(); });
    auto started = ready.get_future();
    mainqueue::runUntil([&] { return started.wait_for(0s) == std::future_status::ready; }, 30s);
    if (!source->index()->connected()) {
        std::fprintf(stderr, "the media index is not running\n");
        return 1;
    }
    // A folder the index does not know gives no count, which is treated as 0. It must hold at
    // least one page: with fewer pictures the first-page promise below would never be fulfilled,
    // and its get() would block for good.
    auto total = source->index()->pictureCount(folderUrl);
    const int64_t pictures = total ? total.value() : 0;
    if (pictures < MediaLibrarySource::kPageSize) {
        std::fprintf(stderr, "the folder holds %lld pictures, fewer than a page\n", static_cast<long long>(pictures));
        return 1;
    }

    // The same first page the listing asks for (offset 0, kPageSize rows), so both sides run the
    // same query.
    const auto peerQuery = MediaIndex::picturesQuery(folderUrl, 0, MediaLibrarySource::kPageSize);
    const std::string peerCommand =
        "tracker3 sparql -b " + std::string(MediaIndex::kBusName) + " -q '" + *peerQuery + "' > /dev/null";

    // The command line's own start-up and connection, measured with a query that reads nothing.
    const std::string idleCommand =
        "tracker3 sparql -b " + std::string(MediaIndex::kBusName) + " -q 'SELECT (1 AS ?one) {}' > /dev/null";

    // Each round times our listing, the peer and the idle command one after another, so all three
    // see about the same machine load.
    constexpr int kRounds = 9;
    std::vector<double> ours;
    std::vector<double> peer;
    std::vector<double> idle;
    for (int round = 0; round < kRounds; ++round) {
        // Ours: from the request of the folder's listing until its first 500 pictures arrived.
        auto group = std::make_shared<std::promise<std::shared_ptr<ImageFolder>>>();
        source->folder(source->prefix() + "+tracker+" + folderUrl,
                       [group](auto result) { group->set_value(result ? result.value() : nullptr); });
        auto found = group->get_future();
        mainqueue::runUntil([&] { return found.wait_for(0s) == std::future_status::ready; }, 30s);
        auto listed = found.get();
        if (!listed) {
            std::fprintf(stderr, "the folder is not in the index\n");
            return 1;
        }
        // These are shared the same way, because items keeps the callback and may call it once per
        // slice.
        auto firstPage = std::make_shared<std::promise<double>>();
        auto done = std::make_shared<std::promise<void>>();
        auto delivered = std::make_shared<int64_t>(0);
        const auto request = Clock::now();
        // hadPage makes sure firstPage is fulfilled only once; a second set_value would throw
        // std::future_error. For example, with slices of 300, 300 and 300 pictures: after the
        // first, delivered is 300; the second raises it to 600 ≥ 500, so the time is taken; on the
        // third, hadPage is already true.
        listed->items([=](ImageItemsResponse response) {
            const bool hadPage = *delivered >= MediaLibrarySource::kPageSize;
            *delivered += static_cast<int64_t>(response.items.size());
            if (!hadPage && *delivered >= MediaLibrarySource::kPageSize)
                firstPage->set_value(millisecondsSince(request));
            if (response.flags.isLast) done->set_value();
        });
        // The wait for done comes after the first page is timed, so the rest of this listing
        // cannot overlap the peer's timing or the next round.
        ours.push_back(firstPage->get_future().get());
        done->get_future().wait();

        const auto peerStart = Clock::now();
        // The peer's time includes tracker3's process start and its bus connection. The idle
        // command measures that cost on its own, so it can be taken off below.
        if (std::system(peerCommand.c_str()) != 0) std::fprintf(stderr, "peer failed\n");
        peer.push_back(millisecondsSince(peerStart));
        const auto idleStart = Clock::now();
        if (std::system(idleCommand.c_str()) != 0) std::fprintf(stderr, "peer failed\n");
        idle.push_back(millisecondsSince(idleStart));
    }

    const double oursMedian = bench::median(ours);
    const double peerMedian = bench::median(peer);
    std::printf("media index, first page of %lld pictures (folder of %lld), %d rounds, %s\n",
                static_cast<long long>(MediaLibrarySource::kPageSize), static_cast<long long>(pictures), kRounds,
                bench::machineLoad().c_str());
    std::printf("  ours: request to the first %lld pictures delivered: median %.1f ms (%s), target 100 ms: %s\n",
                static_cast<long long>(MediaLibrarySource::kPageSize), oursMedian, bench::spread(ours).c_str(),
                oursMedian <= 100 ? "met" : "MISSED");
    std::printf("  peer: tracker3 sparql, the same query (process start included): median %.1f ms (%s)\n", peerMedian,
                bench::spread(peer).c_str());
    const double idleMedian = bench::median(idle);
    // Clamped to 0.1 ms, so the second ratio never divides by zero or by a negative number when
    // start-up noise is larger than the query's own time.
    const double peerNet = std::max(0.1, peerMedian - idleMedian);
    std::printf("  peer start-up alone (a query that reads nothing): median %.1f ms (%s)\n", idleMedian,
                bench::spread(idle).c_str());
    std::printf("  ratio ours / peer: %.2f; ours / (peer - its start-up, %.1f ms): %.2f\n",
                peerMedian > 0 ? oursMedian / peerMedian : 0.0, peerNet, oursMedian / peerNet);
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return 0;
}
