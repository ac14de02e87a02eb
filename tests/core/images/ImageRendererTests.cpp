/*
 * Exercises ImageRenderer end to end on real files. Each test writes a source picture, opens it
 * with OpenedImage::open, renders it to a destination at a given size and inspects the written
 * rendition. Together the tests pin down four things. Renditions come out upright with their
 * orientation tags reset. They are scaled down but never enlarged. They stay PNG only for PNG
 * sources asked to keep PNG. Empty, damaged or oversized inputs fail with a renderer error and
 * leave no destination and no temporary files behind.
 */
#include "core/images/ImageRenderer.h"

#include "TestImages.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace pp {
namespace {

// Each test gets a fresh temporary directory. The renderer is given that directory, so a test can
// check afterwards what was left in it.
class ImageRendererTest : public ::testing::Test {
protected:
    test::TemporaryDirectory directory;
    ImageRenderer renderer{directory.path(), "Passepartout 1.2"};

    Result<void, ImageError> render(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    KeepPng keepPng, int64_t size) {
        // A source that cannot be opened is turned into an ImageError here, so callers see opening
        // and rendering failures through the same result type.
        auto opened = OpenedImage::open(source);
        if (!opened) return fail(ImageError::of(opened.error()));
        return renderer.render(opened.value(), destination, keepPng, size);
    }
};

TEST_F(ImageRendererTest, TurnsEveryOrientationUprightAndResetsTheTags) {
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        const auto source = directory.path() / ("o" + std::to_string(orientation) + ".jpg");
        const auto destination = directory.path() / ("r" + std::to_string(orientation) + ".jpg");
        // A 600 by 400 source at size 300 is halved. Orientations 5 to 8 swap the axes, so their
        // upright rendition is 200 by 300 and the others are 300 by 200.
        test::writeJpeg(source, 600, 400, orientation);
        ASSERT_TRUE(render(source, destination, KeepPng::no, 300));
        auto rendition = test::inspect(destination);
        ASSERT_TRUE(rendition);
        const bool turned = orientation >= 5;
        EXPECT_EQ(rendition->width, turned ? 200 : 300);
        EXPECT_EQ(rendition->height, turned ? 300 : 200);
        EXPECT_EQ(rendition->loader, "jpegload");
        EXPECT_EQ(rendition->orientation, 1);
        // The TIFF orientation text carries the number followed by a description, so only its
        // first two characters are compared.
        EXPECT_EQ(rendition->tiffOrientation.substr(0, 2), "1 ");
        // rfind at position 0 checks that the software tag starts with the renderer's name and an
        // opening parenthesis.
        EXPECT_EQ(rendition->software.rfind("Passepartout 1.2 (", 0), 0u) << rendition->software;
    }
}

TEST_F(ImageRendererTest, KeepsPixelsUprightNotJustTheSize) {
    // A picture stored sideways with orientation 6: its stored left column is dark, which must
    // end up at the top once turned clockwise.
    const auto source = directory.path() / "side.jpg";
    // A 60 by 40 white three-band image, with a black strip 10 columns wide pasted at its left
    // edge.
    auto image = vips::VImage::black(60, 40).new_from_image({255, 255, 255}).copy();
    image = image.insert(vips::VImage::black(10, 40, vips::VImage::option()->set("bands", 3)), 0, 0);
    image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                .cast(VIPS_FORMAT_UCHAR)
                .copy();
    image.set("orientation", 6);
    image.jpegsave(source.c_str());
    const auto destination = directory.path() / "up.jpg";
    // Size 1000 exceeds both sides, so no scaling takes place. Turned clockwise, the image is 40
    // by 60 and the strip becomes the top 10 rows, so the top 8 rows are dark and the lower rows
    // bright.
    ASSERT_TRUE(render(source, destination, KeepPng::no, 1000));
    auto result = vips::VImage::new_from_file(destination.c_str());
    ASSERT_EQ(result.width(), 40);
    ASSERT_EQ(result.height(), 60);
    EXPECT_LT(result.extract_area(0, 0, 40, 8).avg(), 60);
    EXPECT_GT(result.extract_area(0, 30, 40, 30).avg(), 200);
}

TEST_F(ImageRendererTest, NeverEnlargesAndUnlimitedKeepsFullSize) {
    const auto source = directory.path() / "small.jpg";
    test::writeJpeg(source, 500, 300);
    // Both a size above the picture's own and the unlimited size leave it at 500 by 300.
    for (int64_t size : {int64_t{1000}, ImageRenderer::kUnlimited}) {
        const auto destination = directory.path() / ("out" + std::to_string(size) + ".jpg");
        ASSERT_TRUE(render(source, destination, KeepPng::no, size));
        auto rendition = test::inspect(destination);
        ASSERT_TRUE(rendition);
        EXPECT_EQ(rendition->width, 500);
        EXPECT_EQ(rendition->height, 300);
    }
}

TEST_F(ImageRendererTest, WritesPngOnlyForPngSourcesWithKeepPng) {
    const auto png = directory.path() / "alpha.png";
    test::writePng(png, 200, 100);
    const auto webp = directory.path() / "picture.webp";
    // The WebP and HEIC writers report false when they could not write the file, and such cases
    // are skipped rather than failed.
    const bool haveWebp = test::writeWebp(webp, 200, 100);
    const auto heic = directory.path() / "picture.heic";
    const bool haveHeic = test::writeHeic(heic, 200, 100);

    struct Case {
        std::filesystem::path source;
        KeepPng keepPng;
        const char* loader;
        bool available;
    };
    const std::vector<Case> cases = {
        {png, KeepPng::yes, "pngload", true},
        {png, KeepPng::no, "jpegload", true},
        {webp, KeepPng::yes, "jpegload", haveWebp},
        {heic, KeepPng::yes, "jpegload", haveHeic},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.string());
        if (!c.available) continue;
        const auto destination = directory.path() / ("case" + std::to_string(index++));
        // Every 200 by 100 source rendered at size 100 comes out 100 by 50.
        ASSERT_TRUE(render(c.source, destination, c.keepPng, 100));
        auto rendition = test::inspect(destination);
        ASSERT_TRUE(rendition);
        EXPECT_EQ(rendition->loader, c.loader);
        EXPECT_EQ(rendition->width, 100);
        EXPECT_EQ(rendition->height, 50);
    }
    // The PNG keeps its transparency.
    auto kept = vips::VImage::new_from_file((directory.path() / "case0").c_str());
    EXPECT_EQ(kept.bands(), 4);
}

TEST_F(ImageRendererTest, BrokenFilesFailWithTheirErrorAndLeaveNoDestination) {
    const auto good = directory.path() / "good.jpg";
    test::writeJpeg(good, 300, 200);
    const std::string jpeg = test::readBytes(good);
    const auto pngFile = directory.path() / "good.png";
    test::writePng(pngFile, 300, 200);
    const std::string png = test::readBytes(pngFile);

    struct Case {
        const char* name;
        std::string bytes;
        std::optional<ImageRendererError> expected;  // none: either a rendition or an error, never a crash
    };
    // Empty and textual files must fail as couldNotCreateSource. Truncated or garbled files may
    // either render or fail, and whichever happens is checked below.
    std::vector<Case> cases = {
        {"empty.jpg", "", ImageRendererError::couldNotCreateSource},
        {"text.jpg", "this is not a picture at all", ImageRendererError::couldNotCreateSource},
        {"header-only.jpg", jpeg.substr(0, 20), std::nullopt},
        {"half.jpg", jpeg.substr(0, jpeg.size() / 2), std::nullopt},
        {"half.png", png.substr(0, png.size() / 2), std::nullopt},
        {"garbled.png", png.substr(0, 40) + std::string(200, '\x7f'), std::nullopt},
    };
    const auto webpFile = directory.path() / "good.webp";
    if (test::writeWebp(webpFile, 300, 200)) {
        const auto webp = test::readBytes(webpFile);
        cases.push_back({"half.webp", webp.substr(0, webp.size() / 2), std::nullopt});
    }
    const auto heicFile = directory.path() / "good.heic";
    if (test::writeHeic(heicFile, 300, 200)) {
        const auto heic = test::readBytes(heicFile);
        cases.push_back({"half.heic", heic.substr(0, heic.size() / 2), std::nullopt});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = directory.path() / c.name;
        test::writeBytes(source, c.bytes);
        const auto destination = directory.path() / (std::string(c.name) + ".out");
        auto result = render(source, destination, KeepPng::yes, 100);
        if (c.expected) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, ImageError::Kind::renderer);
            EXPECT_EQ(result.error().renderer, *c.expected);
        }
        // A success must leave a readable rendition. Any failure must leave no destination file
        // and reach the bridge as an I/O error.
        if (result) {
            EXPECT_TRUE(test::inspect(destination)) << "a rendition that was answered must be readable";
        } else {
            EXPECT_FALSE(std::filesystem::exists(destination));
            EXPECT_EQ(result.error().bridgeError(), GeneralError::io);
        }
    }
}

TEST_F(ImageRendererTest, RefusesPicturesAboveTwoHundredMegapixelsBeforeDecoding) {
    const auto huge = directory.path() / "huge.jpg";
    // The header claims 30000 by 30000, which is 900 megapixels. Opening still succeeds and
    // reports the width, but rendering is refused.
    test::writeJpegClaimingSize(huge, 30000, 30000);
    auto opened = OpenedImage::open(huge);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened.value().properties.width, 30000);
    auto result = renderer.render(opened.value(), directory.path() / "huge-out.jpg", KeepPng::no, 1024);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().renderer, ImageRendererError::couldNotCreateResizedImage);
}

TEST_F(ImageRendererTest, ReplacesAnExistingDestinationAndLeavesNoTemporaryFiles) {
    const auto source = directory.path() / "source.jpg";
    test::writeJpeg(source, 400, 400);
    std::filesystem::create_directories(directory.path() / "cache");
    const auto destination = directory.path() / "cache" / "100.jpg";
    // This stale destination must be replaced by the new rendition.
    test::writeBytes(destination, "old");
    ASSERT_TRUE(render(source, destination, KeepPng::no, 100));
    EXPECT_EQ(test::inspect(destination)->width, 100);
    size_t files = 0;
    // Only the top level is counted, so the cache directory holding the rendition does not count.
    // Any file the renderer left in its directory would raise the count above one.
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u) << "only the source stays in the temporary directory";
}

}  // namespace
}  // namespace pp
