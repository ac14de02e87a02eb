/*
 * Checks the picture-library model piece by piece: the text helpers that build and take apart
 * identifiers, the slicer that batches listed items into responses of fifty, the JSON that
 * folders, pictures and response flags encode to, the choice of a cached rendition to scale from,
 * and the one-time clearing of an outdated image cache. The model tests run on LibraryFixture,
 * which gives each test a fresh context over its own temporary directories and settings file.
 * Pictures are written with the shared test image helpers before a RetainedImage is made over
 * them.
 */
#include "core/images/Image.h"
#include "core/images/ImageFolder.h"
#include "core/images/ImageIdentifier.h"
#include "core/images/RetainedImageSource.h"

#include "LibraryFixture.h"
#include "TestImages.h"

#include "base/Text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace pp {
namespace {

// Each pair must hold both ways: formatting the number gives the text, and parsing the text gives
// back the same double. Whole numbers keep a ".0", so 12.0 gives "12.0" and not "12".
TEST(ImageIdentifierTest, FloatingTextIsShortestRoundTripWithFraction) {
    const std::vector<std::pair<double, std::string>> cases = {
        {12.0, "12.0"},
        {12.25, "12.25"},
        {0.0, "0.0"},
        {0.1, "0.1"},
        {1700000000.0, "1700000000.0"},
        {1700000000.123456, "1700000000.123456"},
        {-3.5, "-3.5"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(identifier::floatingText(value), text);
        EXPECT_EQ(identifier::parseFloating(text), value);
    }
}

TEST(ImageIdentifierTest, ParsersAcceptOnlyWholeNumbers) {
    EXPECT_EQ(identifier::parseInteger("12"), 12);
    EXPECT_EQ(identifier::parseInteger("-3"), -3);
    // A leading space, trailing characters, a fraction and a twenty-digit value are all refused
    // rather than read in part or clamped.
    for (const char* bad : {"", "1.5", "abc", "12x", " 12", "99999999999999999999"}) {
        EXPECT_FALSE(identifier::parseInteger(bad)) << bad;
    }
    // Floating text refuses the words nan and inf as well as trailing junk, so "12.0x" is refused
    // although it starts with a valid number.
    for (const char* bad : {"", "abc", "12.0x", "nan", "inf", "-inf"}) {
        EXPECT_FALSE(identifier::parseFloating(bad)) << bad;
    }
}

TEST(ImageIdentifierTest, SplitAndJoinKeepPlusSignsInTrailingComponents) {
    // Splitting on every '+' gives seven parts here: the prefix, 12, 3.0, NAME, a, b/c and d.jpg.
    // Joining from part four puts the pluses back, so a file name containing '+' survives.
    auto parts = identifier::split("VQFileSystemSourcePrefix+12+3.0+NAME+a+b/c+d.jpg");
    ASSERT_EQ(parts.size(), 7u);
    EXPECT_EQ(identifier::joinFrom(parts, 4), "a+b/c+d.jpg");
    EXPECT_EQ(identifier::prefixOf("VQFileSystemSourcePrefix+X+"), "VQFileSystemSourcePrefix");
    // A trailing '+' yields an empty last component instead of being dropped.
    EXPECT_EQ(identifier::split("P+N+").back(), "");
}

// Feeds the slicer count empty picture pointers, closes it with finish and returns every response
// it handed to its callback, in order.
std::vector<ImageItemsResponse> slice(size_t count) {
    std::vector<ImageItemsResponse> slices;
    ItemSlicer slicer([&](ImageItemsResponse response) { slices.push_back(std::move(response)); });
    for (size_t i = 0; i < count; ++i) slicer.add(std::shared_ptr<Image>());
    slicer.finish();
    return slices;
}

TEST(ItemSlicerTest, DeliversSlicesOfFiftyWithTheLastFlagged) {
    struct Case {
        size_t count;
        std::vector<size_t> sizes;
    };
    // 120 items give 50, 50 and 20. Exactly 50 or 100 items give no trailing empty slice, while
    // zero items still give one empty slice, flagged last.
    for (const auto& c : std::vector<Case>{{120, {50, 50, 20}}, {50, {50}}, {0, {0}}, {51, {50, 1}}, {100, {50, 50}}}) {
        SCOPED_TRACE(c.count);
        auto slices = slice(c.count);
        ASSERT_EQ(slices.size(), c.sizes.size());
        for (size_t i = 0; i < slices.size(); ++i) {
            EXPECT_EQ(slices[i].items.size(), c.sizes[i]);
            // sliceCount starts at 1 and counts up across the responses.
            EXPECT_EQ(slices[i].flags.sliceCount, static_cast<int64_t>(i + 1));
            EXPECT_EQ(slices[i].flags.isLast, i + 1 == slices.size());
            EXPECT_FALSE(slices[i].flags.wasAborted);
        }
    }
}

TEST(ItemSlicerTest, AbortDeliversThePendingItemsFlaggedAborted) {
    std::vector<ImageItemsResponse> slices;
    ItemSlicer slicer([&](ImageItemsResponse response) { slices.push_back(std::move(response)); });
    // The first 50 are delivered as a full slice before the abort. Abort then sends the remaining
    // 20 as a second slice, marked both last and aborted.
    for (int i = 0; i < 70; ++i) slicer.add(std::shared_ptr<Image>());
    slicer.abort();
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(slices[1].items.size(), 20u);
    // In the flags JSON the count is a number, while both booleans are encoded as the strings
    // "true" and "false".
    EXPECT_EQ(toJson(slices[1].flags), (nlohmann::json{{"sliceCount", 2}, {"isLast", "true"}, {"wasAborted", "true"}}));
}

class ImageModelTest : public test::LibraryFixture {};

TEST_F(ImageModelTest, FolderJsonUsesStringsForEveryMember) {
    auto context = makeContext();
    ImageFolder folder(context);
    folder.setIdentifier("VQPhotoKitSourcePrefix+abc");
    // Name and icon come out as empty strings when never set, and removable is the string "false",
    // not a JSON boolean.
    EXPECT_EQ(folder.json(), (nlohmann::json{{"type", "folder"},
                                             {"id", "VQPhotoKitSourcePrefix+abc"},
                                             {"name", ""},
                                             {"icon", ""},
                                             {"removable", "false"}}));
    ImageItemsResponse response{{}, ItemsFlags{1, true, false}};
    // nlohmann::json's default object keeps its keys sorted, which fixes the member order of this
    // dumped text.
    EXPECT_EQ(toJson(response).dump(), R"({"flags":{"isLast":"true","sliceCount":1,"wasAborted":"false"},"items":[]})");
}

TEST_F(ImageModelTest, PictureJsonCarriesUprightSizeAndDates) {
    auto context = makeContext();
    const auto file = root() / "turned.jpg";
    // The picture is stored 400 by 300 with orientation 6, a quarter turn. So the upright size
    // reported is 300 wide by 400 high, and the orientation reported is 1.
    test::writeJpeg(file, 400, 300, 6, std::string("2020:01:02 03:04:05"));
    auto picture = std::make_shared<RetainedImage>(context, "ID-1", file);
    auto json = picture->json();
    EXPECT_EQ(json["type"], "picture");
    EXPECT_EQ(json["id"], "ID-1");
    EXPECT_EQ(json["name"], "turned.jpg");
    EXPECT_EQ(json["mimeType"], "image/jpeg");
    EXPECT_EQ(json["filesize"], static_cast<int64_t>(std::filesystem::file_size(file)));
    EXPECT_EQ(json["dimensionX"], 300);
    EXPECT_EQ(json["dimensionY"], 400);
    EXPECT_EQ(json["orientation"], 1);
    // The expected date is 2020-01-02 03:04:05 read as local time: tm_year counts from 1900,
    // tm_mon counts from zero, and tm_isdst -1 lets mktime decide daylight saving. The JSON gives
    // the date in milliseconds.
    std::tm local{};
    local.tm_year = 120;
    local.tm_mon = 0;
    local.tm_mday = 2;
    local.tm_hour = 3;
    local.tm_min = 4;
    local.tm_sec = 5;
    local.tm_isdst = -1;
    EXPECT_DOUBLE_EQ(json["exifDate"].get<double>(), static_cast<double>(std::mktime(&local)) * 1000.0);
    EXPECT_TRUE(json["lastModified"].is_number());

    // Without a capture date the file's creation (or, lacking that, the current) time stands in.
    const auto plain = root() / "plain.jpg";
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    test::writeJpeg(plain, 40, 30);
    auto undated = std::make_shared<RetainedImage>(context, "ID-2", plain)->json();
    EXPECT_NEAR(undated["exifDate"].get<double>() / 1000.0, before, 5.0);
    EXPECT_EQ(undated["dimensionX"], 40);

    // A picture whose file is gone has no dates and no size, and still encodes.
    auto gone = std::make_shared<RetainedImage>(context, "ID-3", root() / "missing.jpg")->json();
    // lastModified is null, while filesize and the dimensions come out as zero.
    EXPECT_TRUE(gone["lastModified"].is_null());
    EXPECT_EQ(gone["filesize"], 0);
    EXPECT_EQ(gone["dimensionX"], 0);
}

TEST_F(ImageModelTest, BestSourceIsTheSmallestLargerRenditionOfTheSameFormat) {
    auto context = makeContext();
    const auto file = root() / "source.jpg";
    test::writeJpeg(file, 64, 48);
    auto picture = std::make_shared<RetainedImage>(context, "PICTURE", file);
    auto cache = picture->cacheURL(1024, RenditionQuality::high, KeepPng::no);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache.value(), context->imagesBaseURL() / hashedKey("PICTURE") / "highquality" / "1024.jpg");
    const auto directory = cache.value().parent_path();
    // The renditions are faked with one-byte files, since only their names matter. None of the
    // cases below ever chooses the PNG, the name starting with a dot or the name that is not a
    // number.
    for (const char* name : {"512.jpg", "2048.jpg", "4096.png", "8192.jpg", ".1500.jpg", "junk.jpg"}) {
        test::writeBytes(directory / name, "x");
    }
    struct Case {
        int64_t size;
        RenditionQuality quality;
        std::filesystem::path expected;
    };
    // A request for 1024 skips to 2048, and one for 2048 passes over the PNG to 8192. With no
    // larger JPEG rendition, as for 8192 or unlimited, the original file is the source.
    const std::vector<Case> cases = {
        {1024, RenditionQuality::high, directory / "2048.jpg"},
        {100, RenditionQuality::high, directory / "512.jpg"},
        {2048, RenditionQuality::high, directory / "8192.jpg"},
        {8192, RenditionQuality::high, file},
        {ImageRenderer::kUnlimited, RenditionQuality::high, file},
        // Previews come from larger previews, else from the high-quality renditions.
        {1024, RenditionQuality::preview, directory / "2048.jpg"},
    };
    // A test run of the application goes through the same choice.
    for (const bool inTestMode : {false, true}) {
        // The scope sets test mode for this pass only, and both passes must give the same choices.
        const test::TestModeScope mode(inTestMode);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.size << (inTestMode ? " in test mode" : ""));
            auto best = picture->bestSourceURL(c.size, KeepPng::no, c.quality);
            ASSERT_TRUE(best);
            EXPECT_EQ(best.value(), c.expected);
        }
    }
    // Even the unlimited size maps to a numbered .jpg file name.
    EXPECT_EQ(picture->cacheURL(ImageRenderer::kUnlimited, RenditionQuality::preview, KeepPng::no).value().filename(),
              "9223372036854775807.jpg");
}

TEST_F(ImageModelTest, CacheVersionIsCheckedOncePerRoot) {
    const auto base = root() / "tmp" / "imagesv2";
    std::filesystem::create_directories(base / "old");
    test::writeBytes(base / "old" / "1024.jpg", "stale");
    // With version 0 in the settings, making the first context removes the old subdirectory, keeps
    // the imagesv2 directory itself and stores version 1.
    settings->setInteger("VQImageCacheVersion", 0);
    auto first = makeContext();
    EXPECT_FALSE(std::filesystem::exists(base / "old"));
    EXPECT_TRUE(std::filesystem::is_directory(base));
    EXPECT_EQ(settings->integerValue("VQImageCacheVersion"), 1);

    // Later libraries and pictures of this process leave the cache alone, whatever the setting says.
    std::filesystem::create_directories(base / "new");
    // The setting is put back to 0, yet the second context and a picture made on it leave the new
    // subdirectory in place.
    settings->setInteger("VQImageCacheVersion", 0);
    auto second = makeContext();
    auto picture = std::make_shared<RetainedImage>(second, "X", root() / "x.jpg");
    EXPECT_TRUE(std::filesystem::exists(base / "new"));
}

}  // namespace
}  // namespace pp
