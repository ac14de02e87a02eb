// Compares the work of recording a new file map (read the downloaded map and compare it with the
// installed one, write the missing list and the delete list) with downloading that file map over
// loopback, which is the peer it has to stay well below. Prints medians and their ratio.
//
//   update_diff_bench [entries=20000] [changed=1000] [rounds=15]

#include "base/MainQueue.h"
#include "base/Settings.h"
#include "core/transfer/FileTransfer.h"
#include "core/update/FileMap.h"

#include <libsoup/soup.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string makeMap(int entries, int changed, int64_t stamp) {
    pp::FileMap map;
    map.ts = stamp;
    map.files.emplace();
    for (int index = 0; index < entries; ++index) {
        char md5[33];
        std::snprintf(md5, sizeof md5, "%08x%08x%08x%08x", index, index * 31, index < changed ? 1 : 0, 0xabcdef);
        map.files->push_back({"js/module-" + std::to_string(index / 100) + "/file-" + std::to_string(index) + ".js",
                              md5, 1700000000 + index, 1000 + index});
    }
    return pp::encodeFileMap(map);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int changed = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 15;
    pp::mainqueue::markMainThread();

    const std::string installedText = makeMap(entries, 0, 1);
    const std::string newText = makeMap(entries, changed, 2);
    char pattern[] = "/tmp/pp-update-bench-XXXXXX";
    const fs::path directory = g_mkdtemp(pattern);

    // Decoding the installed map happens once per install, not per check.
    std::vector<double> indexTimes, compareTimes, writeTimes;
    int64_t missing = 0;
    auto since = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    for (int round = 0; round < rounds + 1; ++round) {
        auto start = Clock::now();
        auto installedMap = pp::parseFileMap(installedText, pp::DuplicatePaths::keepLast);
        if (!installedMap) return 1;
        const pp::FileMapIndex installed(std::move(installedMap).value());
        const double index = since(start);

        // The work of each check: read the downloaded map and compare it, then write the lists.
        start = Clock::now();
        auto changes = pp::differenceFrom(newText, installed);
        if (!changes) return 1;
        const double compare = since(start);
        start = Clock::now();
        bool written =
            pp::writeFileAtomically(directory / "missingFilesList.json", pp::encodeFileMap(changes->missing)) &&
            pp::writeFileAtomically(directory / "filesToDelete.plist",
                                    pp::encodeStringArrayPropertyList(changes->pathsToDelete));
        if (!written) return 1;
        const double write = since(start);
        missing = static_cast<int64_t>(changes->missing.entries().size());
        if (round == 0) continue;  // warm-up
        indexTimes.push_back(index);
        compareTimes.push_back(compare);
        writeTimes.push_back(write);
    }

    // What keeping the installed map decoded costs in memory.
    const auto heapBefore = mallinfo2().uordblks;
    auto held = std::make_unique<pp::FileMapIndex>(
        std::move(pp::parseFileMap(installedText, pp::DuplicatePaths::keepLast)).value());
    const double heldMiB = static_cast<double>(mallinfo2().uordblks - heapBefore) / (1024.0 * 1024.0);
    held.reset();

    // The peer: downloading the same map over loopback with the file transfer.
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(
        server, "/ovk-filemap.json",
        [](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
            const auto& text = *static_cast<const std::string*>(data);
            soup_server_message_set_status(message, 200, nullptr);
            soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, text.data(), text.size());
        },
        const_cast<std::string*>(&newText), nullptr);
    soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr);
    GSList* uris = soup_server_get_uris(server);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data))) + "/ovk-filemap.json";
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

    pp::FileTransfer transfer(pp::FileTransfer::Options{});
    std::vector<double> downloadTimes;
    for (int round = 0; round < rounds; ++round) {
        bool done = false;
        bool failed = false;
        const auto start = Clock::now();
        transfer.downloadFile(url, directory / "download.json", std::nullopt, std::nullopt, nullptr,
                              [&](std::optional<pp::GeneralError> error) {
                                  failed = error.has_value();
                                  done = true;
                              });
        pp::mainqueue::runUntil([&] { return done; }, std::chrono::seconds(30));
        if (!done || failed) return 1;
        downloadTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    soup_server_disconnect(server);
    g_object_unref(server);
    fs::remove_all(directory);

    const double index = median(indexTimes);
    const double compare = median(compareTimes);
    const double write = median(writeTimes);
    const double download = median(downloadTimes);
    std::printf("file map: %d entries (%zu bytes), %d changed, %lld missing; medians of %d rounds\n", entries,
                newText.size(), changed, static_cast<long long>(missing), rounds);
    std::printf("once per install: decode and index the installed map: %8.2f ms, holding %.1f MiB\n", index, heldMiB);
    std::printf("per check: read the new map and compare (one pass):   %8.2f ms\n", compare);
    std::printf("per check: write both list files:                      %8.2f ms (atomic, with fsync)\n", write);
    std::printf("download over loopback (peer):                         %8.2f ms\n", download);
    std::printf("ratio (read and compare + write) / download: %6.1f %% (target < 10 %%)\n",
                100.0 * (compare + write) / download);
    return 0;
}
