// Measures the picture web object against a named peer in one run:
//  1. 50 different 24-megapixel JPEGs scaled to 1024 px through "loadScaledImage", against
//     vipsthumbnail scaling the same files to the same size and quality; prints the throughput ratio
//     (target: at least 0.9 of vipsthumbnail's).
//  2. Listing a folder of 10,000 pictures through "getItems": time to the first slice (target:
//     under 50 ms) and to the last.

#include "base/MainQueue.h"
#include "base/Settings.h"
#include "core/bridge/LocalURL.h"
#include "core/bridge/MessageHandler.h"
#include "core/images/FileSystemImage.h"
#include "core/images/ImageLibraryContext.h"
#include "core/images/PictureWebObject.h"

#include <glib.h>
#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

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

double runOurs(pp::MessageHandler& handler, TimingSink& sink, const std::vector<std::string>& identifiers,
               const std::filesystem::path& cache) {
    std::error_code ignored;
    std::filesystem::remove_all(cache, ignored);
    std::filesystem::create_directories(cache);
    sink = TimingSink();
    const auto start = Clock::now();
    for (const auto& identifier : identifiers) {
        nlohmann::json body{
            {"name", "picture.loadScaledImage"},
            {"parameters", nlohmann::json{{"imageID", identifier}, {"keepPng", false}, {"size", 1024}}.dump()},
            {"success", "s"},
            {"failure", "f"}};
        handler.didReceive(body, body.dump());
    }
    const int expected = static_cast<int>(identifiers.size());
    pp::mainqueue::runUntil([&] { return sink.answers >= expected; }, std::chrono::minutes(10));
    return secondsSince(start);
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
    auto handler = pp::MessageHandler::create({object});
    auto sink = std::make_shared<TimingSink>();
    handler->setScriptSink(sink);

    // 1. Renditions.
    std::printf("making %d different 6000 x 4000 JPEGs...\n", pictures);
    makePhotos(root / "photos", pictures);
    (void)library->platformLibrary().fileSystemSource()->addFolders({root / "photos", root / "many"});
    const auto photos = *context->bookmarks().bookmarkName(root / "photos").value();
    std::vector<std::string> identifiers;
    for (int i = 0; i < pictures; ++i) {
        identifiers.push_back(pp::FileSystemImage(context, photos, "photo" + std::to_string(i) + ".jpg").identifier());
    }
    double bestPeer = 1e9, bestOurs = 1e9;
    for (int round = 0; round < 2; ++round) {
        bestPeer = std::min(bestPeer, runPeer(root / "photos", root / "peer", pictures));
        bestOurs = std::min(bestOurs, runOurs(*handler, *sink, identifiers, context->imagesBaseURL()));
        if (sink->answers != pictures || sink->lastAnswer) std::printf("  (some loads failed)\n");
    }
    std::printf("renditions to 1024 px, %d pictures (best of 2):\n", pictures);
    std::printf("  vipsthumbnail      %.2f s  %.2f pictures/s\n", bestPeer, pictures / bestPeer);
    std::printf("  loadScaledImage    %.2f s  %.2f pictures/s\n", bestOurs, pictures / bestOurs);
    std::printf("  throughput ratio   %.2f (target >= 0.90)\n", bestPeer / bestOurs);

    // 2. Listing.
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

    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
