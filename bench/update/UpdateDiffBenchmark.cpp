// Compares the work of recording a new file map (decode the new and the installed map, compute
// the difference, write the missing list and the delete list) with downloading that file map over
// loopback, which is the peer it has to stay well below. Prints medians and their ratio.
//
//   update_diff_bench [entries=20000] [changed=1000] [rounds=15]

#include "base/MainQueue.h"
#include "base/Settings.h"
#include "core/transfer/FileTransfer.h"
#include "core/update/FileMap.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

    // The work of recording a new file map, phase by phase.
    std::vector<double> decodeTimes, diffTimes, writeTimes;
    int64_t missing = 0;
    auto since = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    for (int round = 0; round < rounds + 1; ++round) {
        auto start = Clock::now();
        auto next = pp::parseFileMap(newText, pp::DuplicatePaths::reject);
        auto installed = pp::parseFileMap(installedText, pp::DuplicatePaths::keepLast);
        if (!next || !installed) return 1;
        const double decode = since(start);
        start = Clock::now();
        auto changes = pp::difference(*next, *installed);
        const double diff = since(start);
        start = Clock::now();
        bool written =
            pp::writeFileAtomically(directory / "missingFilesList.json", pp::encodeFileMap(changes.missing)) &&
            pp::writeFileAtomically(directory / "filesToDelete.plist",
                                    pp::encodeStringArrayPropertyList(changes.pathsToDelete));
        if (!written) return 1;
        const double write = since(start);
        missing = static_cast<int64_t>(changes.missing.entries().size());
        if (round == 0) continue;  // warm-up
        decodeTimes.push_back(decode);
        diffTimes.push_back(diff);
        writeTimes.push_back(write);
    }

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

    const double decode = median(decodeTimes);
    const double diff = median(diffTimes);
    const double write = median(writeTimes);
    const double download = median(downloadTimes);
    std::printf("file map: %d entries (%zu bytes), %d changed, %lld missing; medians of %d rounds\n", entries,
                newText.size(), changed, static_cast<long long>(missing), rounds);
    std::printf("decode new + installed map:  %8.2f ms\n", decode);
    std::printf("difference:                  %8.2f ms\n", diff);
    std::printf("write both list files:       %8.2f ms (atomic, with fsync)\n", write);
    std::printf("download over loopback:      %8.2f ms (peer)\n", download);
    std::printf("ratio (diff + write) / download:          %6.1f %% (target < 10 %%)\n",
                100.0 * (diff + write) / download);
    std::printf("ratio (decode + diff + write) / download: %6.1f %%\n", 100.0 * (decode + diff + write) / download);
    return 0;
}
