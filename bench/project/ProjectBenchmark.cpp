// Project archives against the command-line zip tools, in the same run on the same files:
// export of a project with N pictures against `zip -0 -r` of those pictures, import of the archive
// against `unzip`, and the peak memory of export and import over the idle process.
//
//     build/bench/project/project_bench [pictures=100] [MiB per picture=8] [rounds=3] [work folder]
//
// Prints the throughput of each side, the ratios (targets: at least 0.8 of the peer's throughput)
// and the memory figures (target: less than 64 MiB over idle).

#include "base/MainQueue.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "core/images/ImageLibrary.h"
#include "core/images/ImageLibraryContext.h"
#include "core/project/ProjectManager.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A value of /proc/self/status in KiB ("VmHWM", "VmRSS", "RssAnon").
long statusKiB(const std::string& key) {
    // Lines look like "VmRSS:    123456 kB". atol skips the spaces after the colon and stops at "
    // kB", giving 123456. Returns 0 if the key is absent.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    }
    return 0;
}

// Resets the peak resident size (VmHWM) to the current one.
void resetPeak() {
    // Called right before a measured step, so the VmHWM read afterwards reflects only that step,
    // not the setup that wrote the pictures.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Samples the anonymous resident memory (the process's own, not mapped file pages) while it lives.
class AnonymousPeak {
public:
    // The sampling thread starts in the constructor and reads every 2 ms. A rise and fall shorter
    // than that can be missed, so the figure is a lower bound on the true peak.
    AnonymousPeak()
        : m_thread([this] {
              while (!m_stop) {
                  m_peak = std::max(m_peak.load(), statusKiB("RssAnon"));
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~AnonymousPeak() { stop(); }
    // Joining only a joinable thread makes stop safe to call twice, once explicitly and again from
    // the destructor. Returns the highest sample, in KiB.
    long stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_peak;
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_peak{0};
    // Declared after m_stop and m_peak, so both are initialised before the thread starts reading
    // them.
    std::thread m_thread;
};

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Any non-zero status (a missing zip or unzip, a bad path) ends the whole benchmark, so a failed
// peer never yields a time.
double runCommand(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        std::cerr << "failed: " << command << "\n";
        std::exit(1);
    }
    return seconds(start);
}

// For an even count this takes the upper middle: {1,2,3,4} gives 3. rounds is at least 1, so the
// vectors passed in are never empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Each field keeps the largest value over all rounds, in KiB above the idle level measured just
// before the step.
struct Memory {
    long peakOverIdleKiB = 0;
    long anonymousOverIdleKiB = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100;
    const size_t mebibytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 8;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    std::string pattern =
        ((argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path()) / "pp-project-bench-XXXXXX").string();
    // g_mkdtemp replaces the XXXXXX in place, which is why root is built from pattern only after
    // this call.
    if (!g_mkdtemp(pattern.data())) {
        std::cerr << "cannot create a work folder\n";
        return 1;
    }
    const fs::path root = pattern;
    pp::mainqueue::markMainThread();

    // The pictures, as retained copies of a project (incompressible bytes, like JPEG data), and
    // the same files in a plain folder for the peers.
    pp::DeviceStorageManager settings(root / "settings.json");
    pp::ImageLibraryConfiguration images;
    images.temporaryDirectory = root / "tmp";
    images.retainedImagesDirectory = root / "Retained Images";
    images.deletedBookmarksDirectory = root / "Bookmarks" / "deleted";
    images.settings = &settings;
    fs::create_directories(images.temporaryDirectory);
    auto library = std::make_shared<pp::ImageLibrary>(pp::ImageLibraryContext::create(images));
    const auto plain = root / "pictures";
    fs::create_directories(plain);
    fs::create_directories(images.retainedImagesDirectory / "project");
    std::vector<std::string> ids;
    // The fixed seed writes the same bytes on every run. The generator keeps running across
    // pictures, so every picture has different content.
    std::mt19937_64 random(7);
    std::string bytes(mebibytes << 20, '\0');
    for (int i = 0; i < count; ++i) {
        // mebibytes << 20 is a multiple of 8, so these 8-byte steps fill the whole buffer.
        for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            const uint64_t value = random();
            std::memcpy(bytes.data() + at, &value, 8);
        }
        const std::string id = "A1/L0/" + std::to_string(1000 + i);
        ids.push_back(id);
        // Each picture is written twice: as the project's retained copy under its hashed key, and
        // into the plain folder under the name the archive gives it, so zip packs the same bytes.
        std::ofstream(images.retainedImagesDirectory / "project" / pp::hashedKey(id), std::ios::binary) << bytes;
        std::ofstream(plain / pp::projectImageFileName(id), std::ios::binary) << bytes;
    }
    // Hands the buffer's memory back before any idle figure is read, so it does not raise the
    // baseline.
    bytes.clear();
    bytes.shrink_to_fit();
    const double totalMiB = static_cast<double>(count) * static_cast<double>(mebibytes);

    pp::ProjectManager::Configuration configuration;
    configuration.imageLibrary = library;
    configuration.temporaryDirectory = images.temporaryDirectory;
    pp::ProjectManager manager(std::move(configuration));
    const auto archive = root / "project.prj";

    auto exportOnce = [&] {
        bool done = false;
        manager.exportProject("{}", "{}", ids, archive, [&](auto result) {
            if (!result) {
                std::cerr << "export failed: " << result.error().message << "\n";
                std::exit(1);
            }
            done = true;
        });
        pp::mainqueue::runUntil([&] { return done; }, std::chrono::minutes(10));
    };
    // An import must map every exported picture. Removing its folder afterwards keeps disk use and
    // the next round's import independent of earlier rounds.
    auto importOnce = [&](int round) {
        bool done = false;
        manager.importArchive(archive, "import-" + std::to_string(round), [&](auto result) {
            if (!result || result.value().pictureIdMap.size() != static_cast<size_t>(count)) {
                std::cerr << "import failed\n";
                std::exit(1);
            }
            done = true;
        });
        pp::mainqueue::runUntil([&] { return done; }, std::chrono::minutes(10));
        fs::remove_all(images.retainedImagesDirectory / ("import-" + std::to_string(round)));
    };

    // One round each first, so that both sides find the pictures in the page cache.
    exportOnce();
    runCommand("cd '" + plain.string() + "' && zip -q -0 -r '" + (root / "peer.zip").string() + "' .");

    std::vector<double> ours, zipTimes, importTimes, unzipTimes;
    Memory exportMemory, importMemory;
    for (int round = 0; round < rounds; ++round) {
        // zip -r adds to an archive that already exists, so it is removed first to make every
        // round write a fresh one.
        fs::remove(root / "peer.zip");
        zipTimes.push_back(
            runCommand("cd '" + plain.string() + "' && zip -q -0 -r '" + (root / "peer.zip").string() + "' ."));

        // zip ran as a child process, so its memory does not appear in these figures for this
        // process.
        const long idle = statusKiB("VmRSS");
        const long idleAnonymous = statusKiB("RssAnon");
        resetPeak();
        {
            // The scoped sampler also catches anonymous memory on its own; VmHWM counts mapped
            // file pages as well.
            AnonymousPeak anonymous;
            const auto start = Clock::now();
            exportOnce();
            ours.push_back(seconds(start));
            exportMemory.anonymousOverIdleKiB =
                std::max(exportMemory.anonymousOverIdleKiB, anonymous.stop() - idleAnonymous);
        }
        exportMemory.peakOverIdleKiB = std::max(exportMemory.peakOverIdleKiB, statusKiB("VmHWM") - idle);

        const auto unpacked = root / "peer-unzipped";
        fs::remove_all(unpacked);
        // unzip reads our exported archive, the same file the import reads next, not peer.zip.
        unzipTimes.push_back(runCommand("unzip -q '" + archive.string() + "' -d '" + unpacked.string() + "'"));
        fs::remove_all(unpacked);

        const long idleBeforeImport = statusKiB("VmRSS");
        const long idleAnonymousBeforeImport = statusKiB("RssAnon");
        resetPeak();
        {
            AnonymousPeak anonymous;
            const auto start = Clock::now();
            importOnce(round);
            importTimes.push_back(seconds(start));
            importMemory.anonymousOverIdleKiB =
                std::max(importMemory.anonymousOverIdleKiB, anonymous.stop() - idleAnonymousBeforeImport);
        }
        importMemory.peakOverIdleKiB = std::max(importMemory.peakOverIdleKiB, statusKiB("VmHWM") - idleBeforeImport);
    }

    // The printed ratio is peer time over our time, which equals our throughput over the peer's.
    // For example, zip at 2.0 s and export at 2.5 s gives 0.80.
    const double exportSeconds = median(ours), zipSeconds = median(zipTimes);
    const double importSeconds = median(importTimes), unzipSeconds = median(unzipTimes);
    std::printf("%d pictures of %zu MiB (%.0f MiB), median of %d rounds\n", count, mebibytes, totalMiB, rounds);
    std::printf("export  %7.1f MiB/s   zip -0 -r %7.1f MiB/s   ratio %.2f (target >= 0.80)\n", totalMiB / exportSeconds,
                totalMiB / zipSeconds, zipSeconds / exportSeconds);
    std::printf("import  %7.1f MiB/s   unzip     %7.1f MiB/s   ratio %.2f (target >= 0.80)\n", totalMiB / importSeconds,
                totalMiB / unzipSeconds, unzipSeconds / importSeconds);
    std::printf(
        "peak memory over idle: export %.1f MiB resident (%.1f MiB anonymous), import %.1f MiB resident "
        "(%.1f MiB anonymous) (target < 64)\n",
        exportMemory.peakOverIdleKiB / 1024.0, exportMemory.anonymousOverIdleKiB / 1024.0,
        importMemory.peakOverIdleKiB / 1024.0, importMemory.anonymousOverIdleKiB / 1024.0);
    fs::remove_all(root);
    return 0;
}
