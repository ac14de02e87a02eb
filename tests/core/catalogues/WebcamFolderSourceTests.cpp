// The webcam folders as the media library's photo booth source.

#include "core/catalogues/WebcamFolderSource.h"
#include "core/images/ImageIdentifier.h"
#include "core/images/WatchController.h"

#include "core/images/LibraryFixture.h"
#include "core/images/TestImages.h"

#include "base/MainQueue.h"

#include <gtest/gtest.h>

#include <future>

namespace pp {
namespace {

// Each test starts from a fresh LibraryFixture root. The source is built over root()/Pictures,
// which is created only when a test needs it, so a missing Pictures folder is a valid starting
// state.
class WebcamFolderTest : public test::LibraryFixture {
protected:
    void SetUp() override {
        test::LibraryFixture::SetUp();
        pictures = root() / "Pictures";
        source = std::make_shared<WebcamFolderSource>(makeContext(), pictures);
    }

    // Fills the vector from inside the callback, so it counts on rootItems answering before it
    // returns; otherwise the result stays empty.
    std::vector<std::shared_ptr<ImageFolder>> roots() {
        std::vector<std::shared_ptr<ImageFolder>> folders;
        source->rootItems([&](auto result) { folders = result.value(); });
        return folders;
    }

    // A listing can arrive as several responses, so they are collected until one carries isLast.
    // The promise is set only then, and the caller blocks on it, which lets responses come from
    // another thread.
    static std::vector<ImageItemsResponse> slices(ImageFolder& folder) {
        std::promise<void> done;
        std::vector<ImageItemsResponse> all;
        folder.items([&](ImageItemsResponse response) {
            const bool last = response.flags.isLast;
            all.push_back(std::move(response));
            if (last) done.set_value();
        });
        done.get_future().get();
        return all;
    }

    // Returns null when the source rejects the identifier, which the tests use to check bad
    // identifiers. Like roots, it expects the callback to run before folder returns.
    std::shared_ptr<ImageFolder> folder(const std::string& identifier) {
        std::shared_ptr<ImageFolder> found;
        source->folder(identifier, [&](auto result) {
            if (result) found = result.value();
        });
        return found;
    }

    std::filesystem::path pictures;
    std::shared_ptr<WebcamFolderSource> source;
};

// Of the three folders created, only Camera and Webcam are listed; Holidays is not. The root
// group's single slice holds them sorted by name.
TEST_F(WebcamFolderTest, TheRootGroupListsTheWebcamFoldersThatExist) {
    EXPECT_TRUE(roots().empty());
    std::filesystem::create_directories(pictures / "Webcam");
    std::filesystem::create_directories(pictures / "Camera");
    std::filesystem::create_directories(pictures / "Holidays");
    auto found = roots();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->identifier(), "VQMediaLibrarySourcePrefix+webcam+root");
    EXPECT_EQ(found[0]->name(), "Webcam");
    auto listed = slices(*found[0]);
    ASSERT_EQ(listed.size(), 1u);
    std::vector<std::string> names;
    for (auto& item : listed[0].items) names.push_back(*std::get<std::shared_ptr<ImageFolder>>(item)->name());
    EXPECT_EQ(names, (std::vector<std::string>{"Camera", "Webcam"}));
    // Rejected cases are a missing folder name, a name outside the known set, a known name whose
    // folder does not exist on disk (Snapshot is never created here), another source key, and a
    // "..".
    for (const char* bad : {"VQMediaLibrarySourcePrefix+webcam", "VQMediaLibrarySourcePrefix+webcam+Holidays",
                            "VQMediaLibrarySourcePrefix+webcam+Snapshot", "VQMediaLibrarySourcePrefix+other+Webcam",
                            "VQMediaLibrarySourcePrefix+webcam+../Holidays"}) {
        EXPECT_FALSE(folder(bad)) << bad;
    }
}

// 120 JPEGs give slices of 51, 51 and 18. The count of 120 shows that notes.txt is left out of
// both the listing and the count.
TEST_F(WebcamFolderTest, PicturesComeInSlicesOf51AndResolveWhileTheirFileIsUnchanged) {
    std::filesystem::create_directories(pictures / "Webcam");
    for (int i = 0; i < 120; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "shot-%03d.jpg", i);
        test::writeJpeg(pictures / "Webcam" / name, 8, 6);
    }
    test::writeBytes(pictures / "Webcam" / "notes.txt", "x");
    auto webcam = folder("VQMediaLibrarySourcePrefix+webcam+Webcam");
    ASSERT_TRUE(webcam);
    auto listed = slices(*webcam);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].items.size(), 51u);
    EXPECT_EQ(listed[1].items.size(), 51u);
    EXPECT_EQ(listed[2].items.size(), 18u);
    EXPECT_EQ(listed[2].flags.sliceCount, 3);
    EXPECT_TRUE(listed[2].flags.isLast);

    std::promise<int64_t> counted;
    webcam->pictureCount([&](int64_t count) { counted.set_value(count); });
    auto count = counted.get_future();
    // The count is delivered through the main queue, so the queue is pumped for up to five seconds
    // until the future is ready.
    mainqueue::runUntil([&] { return count.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                        std::chrono::seconds(5));
    EXPECT_EQ(count.get(), 120);

    auto picture = std::get<std::shared_ptr<Image>>(listed[0].items[0]);
    const auto identifier = picture->identifier();
    // The last two of the five parts are the source key and the path relative to Pictures.
    const auto parts = identifier::split(identifier);
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[3], "webcam");
    EXPECT_EQ(parts[4], "Webcam/shot-000.jpg");
    source->image(identifier, [&](auto result) {
        ASSERT_TRUE(result);
        EXPECT_EQ(result.value()->url(), pictures / "Webcam" / "shot-000.jpg");
    });
    // Another file under the same name: the identifier no longer resolves.
    test::writeJpeg(pictures / "Webcam" / "shot-000.jpg", 30, 20);
    // The new file is 30 by 20 instead of 8 by 6, so the stored identifier no longer matches the
    // file.
    source->image(identifier, [](auto result) { EXPECT_FALSE(result); });
    // These are too short, have an empty path, or climb out of Pictures with "..", so each must
    // fail to resolve.
    for (const char* bad : {"VQMediaLibrarySourcePrefix+1+0.0+webcam", "VQMediaLibrarySourcePrefix+1+0.0+webcam+x",
                            "VQMediaLibrarySourcePrefix+1+0.0+webcam+Webcam/../../settings.json"}) {
        source->image(bad, [&](auto result) { EXPECT_FALSE(result) << bad; });
    }
}

TEST_F(WebcamFolderTest, AWatchedFolderReportsANewPicture) {
    std::filesystem::create_directories(pictures / "Snapshot");
    // Snapshot is created first because the source resolves only known folders that exist.
    auto snapshot = folder("VQMediaLibrarySourcePrefix+webcam+Snapshot");
    ASSERT_TRUE(snapshot);
    int reports = 0;
    snapshot->watch([&](std::shared_ptr<ImageFolder>) { ++reports; });
    test::writeJpeg(pictures / "Snapshot" / "new.jpg", 8, 6);
    EXPECT_TRUE(mainqueue::runUntil([&] { return reports > 0; }, std::chrono::seconds(5)));
    // The watch runs on a shared controller that outlives the fixture, so it is stopped before the
    // test ends.
    WatchController::shared().stop();
}

}  // namespace
}  // namespace pp
