// Measures the picture web object against a named peer in one run:
//  1. 50 different 24-megapixel JPEGs scaled to 1024 px through "loadScaledImage", against
//     vipsthumbnail scaling the same files to the same size and quality; prints the throughput ratio
//     (target: at least 0.9 of vipsthumbnail's).
//     While the renditions run, a probe on the main context reports the longest stretch the main
//     loop went without returning to poll for events (target: never above 16 ms) and the peak
//     resident memory above the resident size just before the run (target: under 150 MiB).
//  2. A cached rendition: 1,000 awaited "loadScaledImage" calls for a picture whose rendition is
//     already in the cache, from the message to its answer script (the native share of what the
//     page waits for; bench/pictures-page measures it from the page), again with 2,000 retained
//     copies present; then the main loop while large cached renditions are asked for with
//     extended data (a checksum over each whole file).
//  3. Listing a folder of 10,000 pictures through "getItems": time to the first slice (target:
//     under 50 ms) and to the last.

#include "base/MainQueue.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "core/bridge/MessageHandler.h"
#include "core/common/LocalURL.h"
#include "core/images/FileSystemImage.h"
#include "core/images/ImageLibraryContext.h"
#include "core/images/PictureWebObject.h"

#include <glib.h>
#include <time.h>
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Measures how long the main loop stays away from polling for events. Everything between one poll's
// return and the next poll is dispatching on the main thread; input that arrives meanwhile waits, so
// these stretches are what a user would feel as a frozen window. Installed as the default context's
// poll function, so it sees every iteration exactly, with no sampling timer of its own. Each stretch
// is also measured in the main thread's CPU time: on a loaded machine a stretch can be long only
// because the thread was preempted, and that is not work the picture code put on the main thread.
class MainLoopProbe {
public:
    static constexpr gint64 kFrameMicroseconds = 16000;

    struct Figures {
        gint64 longestWall = 0;
        gint64 longestWallCpu = 0;  // CPU time within the longest stretch
        gint64 longestCpu = 0;
        int overFrameWall = 0;
        int overFrameCpu = 0;
        int stretches = 0;
    };

    MainLoopProbe() : m_original(g_main_context_get_poll_func(g_main_context_default())) {
        s_current = this;
        g_main_context_set_poll_func(g_main_context_default(), &MainLoopProbe::poll);
    }
    ~MainLoopProbe() {
        g_main_context_set_poll_func(g_main_context_default(), m_original);
        s_current = nullptr;
    }
    MainLoopProbe(const MainLoopProbe&) = delete;
    MainLoopProbe& operator=(const MainLoopProbe&) = delete;

    void start() {
        m_figures = Figures();
        m_lastReturn = g_get_monotonic_time();
        m_lastReturnCpu = threadCpuMicroseconds();
        m_measuring = true;
    }
    Figures stop() {
        record();
        m_measuring = false;
        return m_figures;
    }

private:
    static gint64 threadCpuMicroseconds() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<gint64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }

    static gint poll(GPollFD* descriptors, guint count, gint timeout) {
        MainLoopProbe* self = s_current;
        self->record();
        const gint result = self->m_original(descriptors, count, timeout);
        self->m_lastReturn = g_get_monotonic_time();
        self->m_lastReturnCpu = threadCpuMicroseconds();
        return result;
    }

    void record() {
        if (!m_measuring) return;
        const gint64 wall = g_get_monotonic_time() - m_lastReturn;
        const gint64 cpu = threadCpuMicroseconds() - m_lastReturnCpu;
        auto& figures = m_figures;
        ++figures.stretches;
        if (wall > figures.longestWall) {
            figures.longestWall = wall;
            figures.longestWallCpu = cpu;
        }
        figures.longestCpu = std::max(figures.longestCpu, cpu);
        if (wall > kFrameMicroseconds) ++figures.overFrameWall;
        if (cpu > kFrameMicroseconds) ++figures.overFrameCpu;
    }

    static inline MainLoopProbe* s_current = nullptr;
    GPollFunc m_original;
    bool m_measuring = false;
    gint64 m_lastReturn = 0;
    gint64 m_lastReturnCpu = 0;
    Figures m_figures;
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or none.
std::optional<long> statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) != 0) continue;
        std::istringstream value(line.substr(field.size() + 1));
        long kib = 0;
        if (value >> kib) return kib;
    }
    return std::nullopt;
}

// Sets the peak resident size (VmHWM) back to the current one, so that a peak read later belongs to
// what ran in between and not to making the test pictures.
bool resetPeakResidentSize() {
    std::ofstream clearReferences("/proc/self/clear_refs");
    clearReferences << "5";
    clearReferences.flush();
    return static_cast<bool>(clearReferences);
}

struct RunFigures {
    double seconds = 0;
    MainLoopProbe::Figures mainLoop;
    double idleMiB = 0;
    double peakAboveIdleMiB = 0;
    bool peakWasReset = false;
};

class TimingSink : public pp::ScriptSink {
public:
    void evaluateBridgeScript(const std::string& script) override {
        if (script.rfind("__bridge.callBackWithID(", 0) == 0) {
            ++answers;
            if (!firstAnswer) firstAnswer = Clock::now();
            if (script.find("\"f\"") != std::string::npos || script.find("\"isLast\":\"true\"") != std::string::npos) {
                lastAnswer = Clock::now();
            }
        }
        if (script.find("removeCallBackWithID(\"s") != std::string::npos) ++released;
    }
    int answers = 0;
    int released = 0;
    std::optional<Clock::time_point> firstAnswer;
    std::optional<Clock::time_point> lastAnswer;
};

void makePhotos(const std::filesystem::path& folder, int count) {
    // Smooth content plus noise, different in every file, so the codecs do real work.
    auto noise = vips::VImage::gaussnoise(6000 + count, 4000 + count, vips::VImage::option()->set("sigma", 18.0));
    auto xyz = vips::VImage::xyz(6000, 4000);
    auto base = xyz[0] * (200.0 / 6000) + xyz[1] * (50.0 / 4000);
    for (int i = 0; i < count; ++i) {
        auto shifted = noise.extract_area(i, i, 6000, 4000);
        auto red = base + shifted + i;
        auto image = vips::VImage::bandjoin(std::vector<vips::VImage>{red, base * 0.7 + shifted, base * 0.4 + 30 + i})
                         .cast(VIPS_FORMAT_UCHAR)
                         .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        image.jpegsave((folder / ("photo" + std::to_string(i) + ".jpg")).c_str(), vips::VImage::option()->set("Q", 90));
    }
}

double runPeer(const std::filesystem::path& folder, const std::filesystem::path& output, int count) {
    std::filesystem::remove_all(output);
    std::filesystem::create_directories(output);
    std::string command = "vipsthumbnail -s 1024 -o '" + output.string() + "/%s.jpg[Q=95]'";
    for (int i = 0; i < count; ++i) command += " '" + (folder / ("photo" + std::to_string(i) + ".jpg")).string() + "'";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "vipsthumbnail failed\n");
    return secondsSince(start);
}

nlohmann::json loadMessage(const std::string& identifier, const std::string& function = "loadScaledImage",
                           int size = 1024) {
    return nlohmann::json{
        {"name", "picture." + function},
        {"parameters", nlohmann::json{{"imageID", identifier}, {"keepPng", false}, {"size", size}}.dump()},
        {"success", "s"},
        {"failure", "f"}};
}

// Sends the messages, each as its own main-queue task as each arrives from the web view on its own,
// and waits for all answers while the probe watches the main loop. GLib dispatches every ready task
// of one priority in one iteration, so messages that arrive together make one stretch, as they would
// in the application.
RunFigures runMessages(const std::shared_ptr<pp::MessageHandler>& handler, TimingSink& sink, MainLoopProbe& probe,
                       const std::vector<nlohmann::json>& messages) {
    sink = TimingSink();
    RunFigures figures;
    figures.peakWasReset = resetPeakResidentSize();
    const long idle = statusKiB("VmRSS").value_or(0);
    const auto start = Clock::now();
    probe.start();
    for (const auto& message : messages) {
        pp::mainqueue::post([handler, message] { handler->didReceive(message, message.dump()); });
    }
    const int expected = static_cast<int>(messages.size());
    pp::mainqueue::runUntil([&] { return sink.answers >= expected; }, std::chrono::minutes(10));
    figures.mainLoop = probe.stop();
    figures.seconds = secondsSince(start);
    figures.idleMiB = idle / 1024.0;
    figures.peakAboveIdleMiB = (statusKiB("VmHWM").value_or(0) - idle) / 1024.0;
    return figures;
}

RunFigures runOurs(const std::shared_ptr<pp::MessageHandler>& handler, TimingSink& sink, MainLoopProbe& probe,
                   const std::vector<std::string>& identifiers, const std::filesystem::path& cache) {
    std::error_code ignored;
    std::filesystem::remove_all(cache, ignored);
    std::filesystem::create_directories(cache);
    std::vector<nlohmann::json> messages;
    messages.reserve(identifiers.size());
    for (const auto& identifier : identifiers) messages.push_back(loadMessage(identifier));
    return runMessages(handler, sink, probe, messages);
}

void printCallTimes(const char* label, std::vector<double> milliseconds) {
    double total = 0;
    for (double value : milliseconds) total += value;
    std::sort(milliseconds.begin(), milliseconds.end());
    if (*label) std::printf("  %s:\n", label);
    std::printf("  median %.3f ms  mean %.3f ms  p99 %.3f ms  max %.3f ms (page target: median < 2 ms)\n",
                milliseconds[milliseconds.size() / 2], total / milliseconds.size(),
                milliseconds[milliseconds.size() * 99 / 100], milliseconds.back());
}

void printMainLoop(const char* label, const MainLoopProbe::Figures& loop) {
    std::printf("  %-18s longest busy stretch %.2f ms (%.2f ms of it on the CPU), %d of %d stretches over 16 ms\n",
                label, loop.longestWall / 1000.0, loop.longestWallCpu / 1000.0, loop.overFrameWall, loop.stretches);
    std::printf("  %-18s on the CPU: longest %.2f ms, %d over 16 ms (target 0)\n", "", loop.longestCpu / 1000.0,
                loop.overFrameCpu);
}

// Awaits one call after the other, like a page that waits for each address before asking again.
std::vector<double> runCached(pp::MessageHandler& handler, TimingSink& sink, const std::string& identifier, int calls) {
    const auto body = loadMessage(identifier);
    const auto printed = body.dump();
    std::vector<double> milliseconds;
    milliseconds.reserve(calls);
    sink = TimingSink();
    for (int i = 0; i < calls; ++i) {
        const int before = sink.answers;
        const auto start = Clock::now();
        handler.didReceive(body, printed);
        pp::mainqueue::runUntil([&] { return sink.answers > before; }, std::chrono::seconds(10));
        milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return milliseconds;
}

}  // namespace

int main(int argc, char** argv) {
    int pictures = 50;
    int listing = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--pictures") pictures = std::atoi(argv[i + 1]);
        if (std::string(argv[i]) == "--listing") listing = std::atoi(argv[i + 1]);
    }
    pp::mainqueue::markMainThread();
    MainLoopProbe probe;
    pp::setLocalServerPort(1);

    std::string pattern = (std::filesystem::temp_directory_path() / "pp-bench-XXXXXX").string();
    const std::filesystem::path root = g_mkdtemp(pattern.data());
    for (const char* directory : {"tmp", "Bookmarks", "photos", "many"})
        std::filesystem::create_directories(root / directory);
    pp::DeviceStorageManager settings(root / "settings.json");
    pp::ImageLibraryConfiguration configuration;
    configuration.temporaryDirectory = root / "tmp";
    configuration.bookmarksDirectory = root / "Bookmarks";
    configuration.deletedBookmarksDirectory = root / "Bookmarks" / "deleted";
    configuration.retainedImagesDirectory = root / "Retained Images";
    configuration.settings = &settings;
    configuration.software = "Passepartout bench";
    auto context = pp::ImageLibraryContext::create(configuration);
    auto library = std::make_shared<pp::ImageLibrary>(context);
    auto object = std::make_shared<pp::PictureWebObject>(library);
    auto handler = pp::MessageHandler::create({object}).value();
    auto sink = std::make_shared<TimingSink>();
    handler->setScriptSink(sink);

    // What else the machine was doing: the figures below depend on it.
    double loadBefore[1] = {0};
    (void)getloadavg(loadBefore, 1);

    // 1. Renditions.
    std::printf("making %d different 6000 x 4000 JPEGs...\n", pictures);
    makePhotos(root / "photos", pictures);
    (void)library->platformLibrary().fileSystemSource()->addFolders({root / "photos", root / "many"});
    const auto photos = *context->bookmarks().bookmarkName(root / "photos").value();
    std::vector<std::string> identifiers;
    identifiers.reserve(pictures);
    for (int i = 0; i < pictures; ++i) {
        identifiers.push_back(pp::FileSystemImage(context, photos, "photo" + std::to_string(i) + ".jpg").identifier());
    }
    double bestPeer = 1e9, bestOurs = 1e9;
    std::vector<RunFigures> runs;
    for (int round = 0; round < 2; ++round) {
        bestPeer = std::min(bestPeer, runPeer(root / "photos", root / "peer", pictures));
        runs.push_back(runOurs(handler, *sink, probe, identifiers, context->imagesBaseURL()));
        bestOurs = std::min(bestOurs, runs.back().seconds);
        if (sink->answers != pictures || sink->lastAnswer) std::printf("  (some loads failed)\n");
    }
    std::printf("renditions to 1024 px, %d pictures (best of 2):\n", pictures);
    std::printf("  vipsthumbnail      %.2f s  %.2f pictures/s\n", bestPeer, pictures / bestPeer);
    std::printf("  loadScaledImage    %.2f s  %.2f pictures/s\n", bestOurs, pictures / bestOurs);
    std::printf("  throughput ratio   %.2f (target >= 0.90)\n", bestPeer / bestOurs);
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& run = runs[i];
        const std::string label = "run " + std::to_string(i + 1) + " main loop";
        printMainLoop(label.c_str(), run.mainLoop);
        std::printf("  run %zu memory       peak %.1f MiB above idle %.1f MiB resident (target < 150 MiB)%s\n", i + 1,
                    run.peakAboveIdleMiB, run.idleMiB, run.peakWasReset ? "" : " [peak could not be reset]");
    }

    // 2. A cached rendition. The second round left every rendition in the cache.
    constexpr int kCachedCalls = 1000;
    (void)runCached(*handler, *sink, identifiers.front(), 50);
    auto cached = runCached(*handler, *sink, identifiers.front(), kCachedCalls);
    if (sink->answers != kCachedCalls || sink->lastAnswer) std::printf("  (some cached loads failed)\n");
    std::printf("cached rendition, %d awaited loadScaledImage calls, message to answer script:\n", kCachedCalls);
    printCallTimes("", cached);
    // Every load first looks for a retained copy of the picture; a user with many projects has
    // thousands of them.
    constexpr int kRetainedContexts = 20;
    constexpr int kRetainedPerContext = 100;
    for (int c = 0; c < kRetainedContexts; ++c) {
        const auto contextFolder = configuration.retainedImagesDirectory / ("project" + std::to_string(c));
        std::filesystem::create_directories(contextFolder);
        for (int i = 0; i < kRetainedPerContext; ++i) {
            std::ofstream(contextFolder / pp::hashedKey("retained" + std::to_string(c * kRetainedPerContext + i)));
        }
    }
    cached = runCached(*handler, *sink, identifiers.front(), kCachedCalls);
    if (sink->answers != kCachedCalls || sink->lastAnswer) std::printf("  (some cached loads failed)\n");
    printCallTimes("with 2,000 retained pictures in 20 projects", cached);

    // The same from the cache with extended data, which reads the whole rendition for its checksum:
    // large renditions, rendered first, then asked for again all at once.
    constexpr int kExtendedPictures = 10;
    constexpr int kExtendedSize = 4000;
    std::vector<nlohmann::json> extended;
    extended.reserve(std::min(pictures, kExtendedPictures));
    for (int i = 0; i < std::min(pictures, kExtendedPictures); ++i) {
        extended.push_back(loadMessage(identifiers[i], "loadScaledImageWithExtendedData", kExtendedSize));
    }
    (void)runMessages(handler, *sink, probe, extended);
    const auto extendedRun = runMessages(handler, *sink, probe, extended);
    if (sink->lastAnswer) std::printf("  (some extended loads failed)\n");
    std::printf("cached renditions with extended data, %zu pictures at %d px, all at once: %.1f ms\n", extended.size(),
                kExtendedSize, extendedRun.seconds * 1000);
    printMainLoop("main loop", extendedRun.mainLoop);

    // 3. Listing.
    vips::VImage::black(64, 48, vips::VImage::option()->set("bands", 3)).jpegsave((root / "small.jpg").c_str());
    for (int i = 0; i < listing; ++i) {
        std::filesystem::copy_file(root / "small.jpg", root / "many" / ("picture" + std::to_string(i) + ".jpg"));
    }
    const auto many = *context->bookmarks().bookmarkName(root / "many").value();
    *sink = TimingSink();
    const auto start = Clock::now();
    nlohmann::json body{{"name", "picture.getItems"},
                        {"parameters", "\"VQFileSystemSourcePrefix+" + many + "+\""},
                        {"success", "s"},
                        {"failure", "f"}};
    handler->didReceive(body, body.dump());
    pp::mainqueue::runUntil([&] { return sink->lastAnswer.has_value(); }, std::chrono::minutes(10));
    std::printf("listing %d pictures through getItems (%d slices):\n", listing, sink->answers);
    std::printf("  first slice        %.1f ms (target < 50 ms)\n",
                std::chrono::duration<double, std::milli>(*sink->firstAnswer - start).count());
    std::printf("  last slice         %.1f ms\n",
                std::chrono::duration<double, std::milli>(*sink->lastAnswer - start).count());

    double loadAfter[1] = {0};
    (void)getloadavg(loadAfter, 1);
    std::printf("load average (1 min) %.2f at the start, %.2f at the end; %u cores\n", loadBefore[0], loadAfter[0],
                std::thread::hardware_concurrency());

    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
