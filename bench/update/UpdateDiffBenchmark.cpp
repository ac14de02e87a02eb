// Compares the per-check work of recording a new file map with downloading that file map over
// loopback, which is its peer: reading the downloaded map and comparing it with the installed one
// (simdjson), then putting the map, the previous map, the missing list and the delete list on the
// disk (temporary files, flushed, renamed, the folder flushed once); first one after the other,
// then as the update manager runs them, with the downloaded map flushed during the comparison and
// the replaced previous map freed after the answer (printed apart). Also prints what holding the
// installed map costs in memory. Medians of rounds, their spread and the machine's load. The
// timed check includes the file map's Ed25519 signature check (printed apart as well), as a bundle
// with a content-signing key runs it. Last, the disk cost of the previous generation that an
// install keeps: a real update.db with the map's files, then an install of the changed ones.
//
//   update_diff_bench [entries=20000] [changed=1000] [rounds=15]

#include "../common/BenchSupport.h"
#include "base/MainQueue.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "core/storage/UpdatedBundleStorage.h"
#include "core/transfer/FileTransfer.h"
#include "core/update/FileMap.h"
#include "core/update/IncrementalUpdateManager.h"
#include "core/zip/Zip.h"

#include <libsoup/soup.h>
#include <malloc.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using pp::bench::median;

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
    std::vector<double> indexTimes, compareTimes, writeTimes, overlappedTimes, releaseTimes;
    int64_t missing = 0;
    auto since = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    const fs::path storage = directory / "Update Storage";
    fs::create_directories(storage);
    // The vendor's key and the map's detached signature, as the server serves it.
    if (sodium_init() < 0) return 1;
    pp::PublicKey publicKey{};
    std::vector<unsigned char> secretKey(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(publicKey.data(), secretKey.data());
    std::vector<unsigned char> signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(newText.data()),
                         newText.size(), secretKey.data());
    const fs::path signatureFile = directory / "ovk-filemap.json.sig";
    std::ofstream(signatureFile) << pp::base64Encode(
        std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
    std::vector<double> signatureTimes;
    for (int round = 0; round < rounds + 1; ++round) {
        auto start = Clock::now();
        auto installed = pp::FileMapIndex::fromJson(installedText);
        if (!installed) return 1;
        const double index = since(start);

        // As the download leaves it: a new file in the temporary folder.
        const fs::path downloaded = directory / ("download-" + std::to_string(round) + ".json");
        std::ofstream(downloaded, std::ios::binary) << newText;

        // The work of each check: read the downloaded map and compare it, then store the files.
        start = Clock::now();
        auto changes = pp::differenceFromFile(downloaded, installed.value());
        if (!changes) return 1;
        const double compare = since(start);
        start = Clock::now();
        auto stored = pp::IncrementalUpdateManager::storeFileLists(storage, downloaded, installed.value(), *changes);
        if (!stored) {
            std::fprintf(stderr, "%s\n", stored.error().c_str());
            return 1;
        }
        const double write = since(start);
        missing = static_cast<int64_t>(changes->missing.entries().size());

        // What the update manager runs: the same, with the downloaded map flushed and its
        // signature checked during the comparison.
        const fs::path again = directory / ("again-" + std::to_string(round) + ".json");
        std::ofstream(again, std::ios::binary) << newText;
        // The signature check alone, for its cost.
        start = Clock::now();
        if (auto verified = pp::IncrementalUpdateManager::verifyFileMapSignature(again, signatureFile, publicKey);
            !verified) {
            std::fprintf(stderr, "%s\n", verified.error().c_str());
            return 1;
        }
        const double signatureCheck = since(start);
        start = Clock::now();
        std::vector<pp::FileDescriptor> replaced;
        auto recorded = pp::IncrementalUpdateManager::recordFileMap(
            storage, again, &installed.value(), [](const pp::FileMapDifference&) {}, &replaced,
            [&] { return pp::IncrementalUpdateManager::verifyFileMapSignature(again, signatureFile, publicKey); });
        if (!recorded) {
            std::fprintf(stderr, "%s\n", recorded.error().c_str());
            return 1;
        }
        const double overlapped = since(start);
        // As the update manager does once the page has its answer.
        start = Clock::now();
        replaced.clear();
        const double release = since(start);
        if (round == 0) continue;  // warm-up
        indexTimes.push_back(index);
        compareTimes.push_back(compare);
        writeTimes.push_back(write);
        overlappedTimes.push_back(overlapped);
        releaseTimes.push_back(release);
        signatureTimes.push_back(signatureCheck);
    }

    // What keeping the installed map costs in memory between checks.
    const auto heapBefore = mallinfo2().uordblks;
    auto held = std::make_unique<pp::FileMapIndex>(std::move(pp::FileMapIndex::fromJson(installedText)).value());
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

    // Disk cost of the previous generation: every file of the map installed and confirmed, then
    // the changed files installed again; what the install keeps beside the new rows.
    int64_t keptBytes = -1, changedBytes = 0, databaseGrowth = 0;
    {
        auto updated = pp::UpdatedBundleStorage::open(directory / "generation", PP_SCHEMA_SCRIPT);
        if (!updated) return 1;
        auto packageOf = [&](int count, const std::string& version) {
            std::vector<pp::zip::NewEntry> files;
            files.reserve(static_cast<std::size_t>(count));
            for (int index = 0; index < count; ++index) {
                files.push_back({"js/module-" + std::to_string(index / 100) + "/file-" + std::to_string(index) + ".js",
                                 version + std::string(static_cast<std::size_t>(1000 + index), 'x')});
            }
            auto path = directory / (version + ".zip");
            if (!pp::zip::create(path, files)) std::exit(1);
            return path;
        };
        auto& storage = *updated.value();
        if (!storage.install(packageOf(entries, "v1"), {}, "ovk-filemap.json", {}, installedText) ||
            !storage.confirmGeneration()) {
            return 1;
        }
        const auto sizeBefore = fs::file_size(directory / "generation" / "update.db");
        if (!storage.install(packageOf(changed, "v2"), {}, "ovk-filemap.json", {}, newText)) return 1;
        keptBytes = storage.previousGenerationBytes();
        databaseGrowth = static_cast<int64_t>(fs::file_size(directory / "generation" / "update.db")) -
                         static_cast<int64_t>(sizeBefore);
        for (int index = 0; index < changed; ++index) changedBytes += 1002 + index;
    }
    fs::remove_all(directory);

    std::vector<double> checkTimes;
    for (std::size_t round = 0; round < compareTimes.size(); ++round) {
        checkTimes.push_back(compareTimes[round] + writeTimes[round]);
    }
    const double index = median(indexTimes);
    const double compare = median(compareTimes);
    const double write = median(writeTimes);
    const double sequential = median(checkTimes);
    const double check = median(overlappedTimes);
    const double download = median(downloadTimes);
    const double ratio = check / download;
    std::printf("file map: %d entries (%zu bytes), %d changed, %lld missing; medians of %d rounds\n", entries,
                newText.size(), changed, static_cast<long long>(missing), rounds);
    std::printf("machine: %s\n", pp::bench::machineLoad().c_str());
    std::printf("once per install: read the installed map into its index: %8.2f ms\n", index);
    std::printf("held between checks: %.2f MiB (target <= 2.5 MiB: %s)\n", heldMiB, heldMiB <= 2.5 ? "met" : "MISSED");
    std::printf("per check: read the new map and compare (simdjson):      %8.2f ms (spread %s)\n", compare,
                pp::bench::spread(compareTimes).c_str());
    std::printf("per check: store the four files, flushed (one folder flush): %5.2f ms (spread %s)\n", write,
                pp::bench::spread(writeTimes).c_str());
    std::printf("per check, the two one after the other:                   %8.2f ms (spread %s)\n", sequential,
                pp::bench::spread(checkTimes).c_str());
    std::printf("per check, the map flushed during the comparison:         %8.2f ms (spread %s)\n", check,
                pp::bench::spread(overlappedTimes).c_str());
    std::printf("after answering: freeing the replaced previous map:       %8.2f ms (spread %s)\n",
                median(releaseTimes), pp::bench::spread(releaseTimes).c_str());
    std::printf("peer: download of the same map over loopback:             %8.2f ms (spread %s)\n", download,
                pp::bench::spread(downloadTimes).c_str());
    std::printf("of the check: the map's Ed25519 signature:                %8.2f ms (spread %s)\n",
                median(signatureTimes), pp::bench::spread(signatureTimes).c_str());
    std::printf("ratio check / download: %.2f (target <= 1.5: %s)\n", ratio, ratio <= 1.5 ? "met" : "MISSED");
    std::printf(
        "previous generation after installing %d changed files: %.2f MiB of file data kept (the changed "
        "files' old bytes and the old map; the changed files are %.2f MiB), update.db grew by %.2f MiB\n",
        changed, static_cast<double>(keptBytes) / (1024.0 * 1024.0),
        static_cast<double>(changedBytes) / (1024.0 * 1024.0), static_cast<double>(databaseGrowth) / (1024.0 * 1024.0));
    return 0;
}
