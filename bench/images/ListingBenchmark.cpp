// Listing a chosen folder of camera pictures through "getItems", against a small C program
// (listing_peer) that reads the same per-picture metadata of the same files in the same run: file
// size, modification and creation times, pixel size, EXIF orientation and capture date. Prints the
// median of several rounds for the first and the last slice, the peer's median and their ratio
// (target: the last slice within 0.5 s).
//
//   listing_bench [--pictures 10000] [--rounds 5] [--peer build/bench/images/listing_peer]

#include "../common/BenchSupport.h"
#include "base/MainQueue.h"
#include "base/Settings.h"
#include "core/bridge/MessageHandler.h"
#include "core/common/LocalURL.h"
#include "core/images/ImageLibraryContext.h"
#include "core/images/PictureWebObject.h"

#include <glib.h>
#include <sys/resource.h>
#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// User and system CPU time so far of this process (`who` RUSAGE_SELF) or of its finished children
// (RUSAGE_CHILDREN), in milliseconds. On a busy machine the wall times mostly say how long each
// waited for a core; the CPU times say how much work each did.
double cpuMilliseconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto ms = [](const timeval& time) { return time.tv_sec * 1000.0 + time.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

class SliceSink : public pp::ScriptSink {
public:
    void evaluateBridgeScript(const std::string& script) override {
        if (script.rfind("__bridge.callBackWithID(", 0) != 0) return;
        ++slices;
        if (!first) first = Clock::now();
        for (size_t at = script.find("\"type\":\"picture\""); at != std::string::npos;
             at = script.find("\"type\":\"picture\"", at + 1)) {
            ++pictures;
        }
        if (script.find("\"isLast\":\"true\"") != std::string::npos || script.find("\"f\"") != std::string::npos)
            last = Clock::now();
    }
    int slices = 0;
    int pictures = 0;
    std::optional<Clock::time_point> first;
    std::optional<Clock::time_point> last;
};

// A camera picture with its EXIF block, 1024 × 768 pixels of flat content (small files keep the folder
// small; the header and the EXIF block are what a listing reads).
void savePicture(const std::filesystem::path& file, int orientation, const char* capturedAt) {
    auto image = (vips::VImage::black(1024, 768, vips::VImage::option()->set("bands", 3)) + 90)
                     .cast(VIPS_FORMAT_UCHAR)
                     .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    if (capturedAt) {
        image.set("exif-ifd0-Make", "Passepartout");
        image.set("exif-ifd0-Model", "Bench Camera");
        image.set("exif-ifd2-DateTimeOriginal", capturedAt);
    }
    if (orientation) image.set("orientation", orientation);
    image.jpegsave(file.c_str(), vips::VImage::option()->set("Q", 80));
}

}  // namespace

int main(int argc, char** argv) {
    int pictures = 10000;
    int rounds = 5;
    std::filesystem::path peer = std::filesystem::path(argv[0]).parent_path() / "listing_peer";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--pictures") pictures = std::atoi(argv[i + 1]);
        if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (option == "--peer") peer = argv[i + 1];
    }
    pp::mainqueue::markMainThread();
    pp::setLocalServerPort(1);
    std::printf("%s at the start\n", pp::bench::machineLoad().c_str());

    std::string pattern = (std::filesystem::temp_directory_path() / "pp-listing-XXXXXX").string();
    const std::filesystem::path root = g_mkdtemp(pattern.data());
    for (const char* directory : {"tmp", "Bookmarks", "pictures", "models"})
        std::filesystem::create_directories(root / directory);

    // Four kinds of camera file, in turn: dated and upright, dated and turned, dated in portrait
    // orientation 8, and one without EXIF (its date is the file's creation time).
    savePicture(root / "models" / "0.jpg", 1, "2024:05:17 10:21:33");
    savePicture(root / "models" / "1.jpg", 6, "2024:05:17 10:22:05");
    savePicture(root / "models" / "2.jpg", 8, "2023:12:31 23:59:59");
    savePicture(root / "models" / "3.jpg", 0, nullptr);
    for (int i = 0; i < pictures; ++i) {
        std::filesystem::copy_file(root / "models" / (std::to_string(i % 4) + ".jpg"),
                                   root / "pictures" / ("IMG_" + std::to_string(10000 + i) + ".jpg"));
    }
    std::printf("%d pictures of 1024 x 768 (%ju bytes each, EXIF in three of four)\n", pictures,
                static_cast<uintmax_t>(std::filesystem::file_size(root / "models" / "1.jpg")));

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
    auto handler = pp::MessageHandler::create({std::make_shared<pp::PictureWebObject>(library)}).value();
    auto sink = std::make_shared<SliceSink>();
    handler->setScriptSink(sink);
    (void)library->platformLibrary().fileSystemSource()->addFolders({root / "pictures"});
    const auto bookmark = *context->bookmarks().bookmarkName(root / "pictures").value();
    const nlohmann::json body{{"name", "picture.getItems"},
                              {"parameters", "\"VQFileSystemSourcePrefix+" + bookmark + "+\""},
                              {"success", "s"},
                              {"failure", "f"}};
    const std::string peerCommand = "'" + peer.string() + "' '" + (root / "pictures").string() + "' > /dev/null";

    // Both read the files from the page cache: one warming pass of each first.
    if (std::system(peerCommand.c_str()) != 0) std::fprintf(stderr, "listing_peer failed\n");
    std::vector<double> peerTimes, firstTimes, lastTimes, peerCpu, ourCpu;
    bool complete = true;
    for (int round = 0; round <= rounds; ++round) {
        auto start = Clock::now();
        double cpu = cpuMilliseconds(RUSAGE_CHILDREN);
        if (std::system(peerCommand.c_str()) != 0) std::fprintf(stderr, "listing_peer failed\n");
        if (round > 0) {
            peerTimes.push_back(millisecondsSince(start));
            peerCpu.push_back(cpuMilliseconds(RUSAGE_CHILDREN) - cpu);
        }

        *sink = SliceSink();
        start = Clock::now();
        cpu = cpuMilliseconds(RUSAGE_SELF);
        handler->didReceive(body, body.dump());
        pp::mainqueue::runUntil([&] { return sink->last.has_value(); }, std::chrono::minutes(1));
        if (!sink->last) {
            std::printf("  the listing did not finish\n");
            return 1;
        }
        if (sink->pictures != pictures) complete = false;
        if (round == 0) continue;
        ourCpu.push_back(cpuMilliseconds(RUSAGE_SELF) - cpu);
        firstTimes.push_back(std::chrono::duration<double, std::milli>(*sink->first - start).count());
        lastTimes.push_back(std::chrono::duration<double, std::milli>(*sink->last - start).count());
    }
    if (!complete) std::printf("  (a listing did not report every picture)\n");

    using pp::bench::median;
    using pp::bench::spread;
    std::printf("listing %d pictures, median of %d rounds (spread of the rounds):\n", pictures, rounds);
    std::printf("  listing_peer (C, libjpeg + libexif, 1 thread)  %7.1f ms  (%s)\n", median(peerTimes),
                spread(peerTimes).c_str());
    std::printf("  getItems first slice                           %7.1f ms  (%s) (target < 50 ms)\n",
                median(firstTimes), spread(firstTimes).c_str());
    std::printf("  getItems last slice                            %7.1f ms  (%s) (target < 500 ms)\n",
                median(lastTimes), spread(lastTimes).c_str());
    std::printf("  last slice / peer                              %7.2f\n", median(lastTimes) / median(peerTimes));
    std::printf("  CPU time: peer %.1f ms, getItems %.1f ms (all threads), ratio %.2f\n", median(peerCpu),
                median(ourCpu), median(ourCpu) / median(peerCpu));
    std::printf("%s at the end\n", pp::bench::machineLoad().c_str());

    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
