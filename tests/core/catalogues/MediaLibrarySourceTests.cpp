// The media library against a real desktop media index: a private Tracker 3 miner that indexed a
// folder of generated pictures (tests/fixtures/tracker/with-private-tracker.sh sets
// PP_MEDIA_INDEX_PICTURES), and against no index at all.

#include "core/catalogues/MediaIndex.h"
#include "core/catalogues/MediaLibrarySource.h"
#include "core/catalogues/WebcamFolderSource.h"
#include "core/images/Image.h"
#include "core/images/ImageIdentifier.h"
#include "core/images/WatchController.h"

#include "core/images/LibraryFixture.h"
#include "core/images/TestImages.h"

#include "base/GObjectPtr.h"
#include "base/MainQueue.h"

#include <gtest/gtest.h>
#include <chrono>

#include <cstdlib>
#include <future>

namespace pp {
namespace {

using namespace std::chrono_literals;

// Source callbacks arrive through the main queue, so the test thread pumps it until the future is
// ready instead of blocking on it. The expectation records "no answer" once the timeout passes;
// the default timeout is 30 s.
template <typename T>
T await(std::future<T> future, std::chrono::milliseconds timeout = 30s) {
    mainqueue::runUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, timeout);
    EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << "no answer";
    return future.get();
}

class MediaLibraryFixture : public test::LibraryFixture {
protected:
    // Builds the media library over a fresh context: the webcam part reads root()/"Pictures" and
    // the index part talks to the given bus name. It waits for start's callback so the index has
    // finished trying to connect before any test asks for folders. The promise is captured by
    // reference, which holds because it is awaited before the function returns. pageSize goes
    // straight to create, so a test can read the index in smaller pages.
    std::shared_ptr<MediaLibrarySource> makeSource(const std::string& busName = MediaIndex::kBusName,
                                                   int64_t pageSize = MediaLibrarySource::kPageSize) {
        auto context = makeContext();
        auto webcam = std::make_shared<WebcamFolderSource>(context, root() / "Pictures");
        auto source = MediaLibrarySource::create(context, std::make_shared<MediaIndex>(busName), webcam, pageSize);
        std::promise<void> ready;
        source->start([&] { ready.set_value(); });
        await(ready.get_future());
        return source;
    }

    // Reads the result inside the callback and returns it directly, so it relies on rootItems
    // answering before it returns. Otherwise the vector comes back empty.
    static std::vector<std::shared_ptr<ImageFolder>> roots(MediaLibrarySource& source) {
        std::vector<std::shared_ptr<ImageFolder>> folders;
        source.rootItems([&](auto result) { folders = result.value(); });
        return folders;
    }

    // Collects every response of one listing up to the one flagged isLast. The promise and the
    // vector are held by shared_ptr copies in the callback, so they stay alive for as long as the
    // callback does.
    static std::vector<ImageItemsResponse> slices(ImageFolder& folder) {
        auto done = std::make_shared<std::promise<void>>();
        auto all = std::make_shared<std::vector<ImageItemsResponse>>();
        folder.items([done, all](ImageItemsResponse response) {
            // isLast is read before the response is moved into the vector, because the moved-from
            // response must not be read.
            const bool last = response.flags.isLast;
            all->push_back(std::move(response));
            if (last) done->set_value();
        });
        await(done->get_future());
        return *all;
    }

    // Flattens the slices in the order they were delivered, so positions match file-name order
    // across slice borders.
    static std::vector<ImageItem> items(ImageFolder& folder) {
        std::vector<ImageItem> all;
        for (auto& slice : slices(folder)) {
            for (auto& item : slice.items) all.push_back(std::move(item));
        }
        return all;
    }

    // A failed lookup becomes nullptr, so the tests can check "not found" with EXPECT_FALSE.
    static std::shared_ptr<ImageFolder> folder(MediaLibrarySource& source, const std::string& identifier) {
        auto answer = std::make_shared<std::promise<std::shared_ptr<ImageFolder>>>();
        source.folder(identifier, [answer](auto result) { answer->set_value(result ? result.value() : nullptr); });
        return await(answer->get_future());
    }

    // Same mapping as folder(): a failed image lookup answers nullptr.
    static std::shared_ptr<Image> image(MediaLibrarySource& source, const std::string& identifier) {
        auto answer = std::make_shared<std::promise<std::shared_ptr<Image>>>();
        source.image(identifier, [answer](auto result) { answer->set_value(result ? result.value() : nullptr); });
        return await(answer->get_future());
    }

    // pictureCount answers through a callback, so the answer is awaited while the main queue is
    // pumped.
    static int64_t count(ImageFolder& folder) {
        auto answer = std::make_shared<std::promise<int64_t>>();
        folder.pictureCount([answer](int64_t value) { answer->set_value(value); });
        return await(answer->get_future());
    }
};

// Without a running index (no owner of the name, or no session bus at all) the index part lists
// nothing and answers at once, while the webcam folders still work.
TEST_F(MediaLibraryFixture, WithoutARunningIndexOnlyTheWebcamFoldersAreListed) {
    // One 8 × 6 JPEG in the webcam folder, so the webcam part has something to list.
    std::filesystem::create_directories(root() / "Pictures" / "Webcam");
    test::writeJpeg(root() / "Pictures" / "Webcam" / "shot.jpg", 8, 6);
    // A bus name with no owner must fail quickly rather than wait out a bus call timeout; 5 s is
    // the bound.
    const auto started = std::chrono::steady_clock::now();
    auto source = makeSource("org.freedesktop.Tracker3.Miner.Files.NotRunningHere");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(source->index()->connected());

    auto found = roots(*source);
    ASSERT_EQ(found.size(), 1u);
    // With no index, the webcam root group is the only root. The index's own root group is left
    // out completely rather than listed empty.
    EXPECT_EQ(found[0]->identifier(), "VQMediaLibrarySourcePrefix+webcam+root");
    auto webcam = folder(*source, "VQMediaLibrarySourcePrefix+webcam+Webcam");
    ASSERT_TRUE(webcam);
    auto shots = items(*webcam);
    ASSERT_EQ(shots.size(), 1u);
    // The image identifier given out by the listing must resolve again through the source's image
    // lookup.
    EXPECT_TRUE(image(*source, std::get<std::shared_ptr<Image>>(shots[0])->identifier()));

    // Index identifiers are refused when no index is connected: the root, a folder URL, and one
    // with nothing after "tracker".
    for (const char* missing :
         {"VQMediaLibrarySourcePrefix+tracker+root", "VQMediaLibrarySourcePrefix+tracker+file:///tmp",
          "VQMediaLibrarySourcePrefix+tracker"}) {
        EXPECT_FALSE(folder(*source, missing)) << missing;
    }
    // An image identifier shaped like a real one (prefix, size, a second number, kind, URL) still
    // finds nothing when no index is connected.
    EXPECT_FALSE(image(*source, "VQMediaLibrarySourcePrefix+10+0.0+tracker+file:///tmp/a.jpg"));
}

// Runs only when the private index has been started and has filled PP_MEDIA_INDEX_PICTURES.
class MediaIndexTest : public MediaLibraryFixture {
protected:
    void SetUp() override {
        const char* indexed = std::getenv("PP_MEDIA_INDEX_PICTURES");
        // GTEST_SKIP leaves SetUp at once, so no library root is made and the test body does not
        // run.
        if (!indexed) GTEST_SKIP() << "needs the private media index (with-private-tracker.sh)";
        MediaLibraryFixture::SetUp();
        pictures = indexed;
        source = makeSource();
        ASSERT_TRUE(source->index()->connected());
    }
    // Stops the shared watch controller, so a watch set by one test does not keep reporting into
    // the next.
    void TearDown() override { WatchController::shared().stop(); }

    // Converts a path to a file URI with GLib; GCharPtr owns the returned string. Index folder
    // identifiers embed this exact form.
    static std::string urlOf(const std::filesystem::path& path) {
        GCharPtr url(g_filename_to_uri(path.c_str(), nullptr, nullptr));
        return url.get();
    }

    // The folder the private index scanned, taken from the environment.
    std::filesystem::path pictures;
    std::shared_ptr<MediaLibrarySource> source;
};

// A test run of the application reads the index it is given, as any other run does.
TEST_F(MediaIndexTest, TestModeReadsTheIndexToo) {
    // The scope turns test mode on until the end of the test.
    const test::TestModeScope mode(true);
    auto tested = makeSource();
    EXPECT_TRUE(tested->index()->connected());
    auto found = roots(*tested);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->name(), "Photos");
    // The root group's items are its two child groups, not pictures.
    EXPECT_EQ(items(*found[0]).size(), 2u) << "Garden and Holidays";
}

TEST_F(MediaIndexTest, TheIndexedFoldersAreTheRootGroupsChildrenWithTheirPictures) {
    auto found = roots(*source);
    ASSERT_EQ(found.size(), 1u) << "no webcam folder here, so only the index's root group";
    EXPECT_EQ(found[0]->identifier(), "VQMediaLibrarySourcePrefix+tracker+root");
    EXPECT_EQ(found[0]->name(), "Photos");
    // The root group holds only groups, so its picture count is 0.
    EXPECT_EQ(count(*found[0]), 0) << "child groups are not counted";

    std::vector<std::string> names;
    std::vector<std::string> identifiers;
    for (auto& item : items(*found[0])) {
        auto group = std::get<std::shared_ptr<ImageFolder>>(item);
        names.push_back(group->name().value_or(""));
        identifiers.push_back(group->identifier());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Garden", "Holidays"}));
    // A folder identifier is the prefix, "tracker", and the folder's file URL.
    EXPECT_EQ(identifiers[1], "VQMediaLibrarySourcePrefix+tracker+" + urlOf(pictures / "Holidays"));

    // 120 pictures, delivered in slices of 51, 51 and 18 in file-name order, whether they are
    // read in one page or in pages of 50 and 7 (pages and slices do not line up).
    auto holidays = folder(*source, identifiers[1]);
    ASSERT_TRUE(holidays);
    EXPECT_EQ(count(*holidays), 120);
    // Page sizes only change how the index is queried, not how results are sliced. With 50 the 120
    // rows come as 50, 50 and 20. With 7 they come as 17 pages of 7 and one of 1. Either way the
    // slices are still 51, 51 and 18.
    for (int64_t pageSize : {int64_t{50}, int64_t{7}}) {
        // A separate source is made for each page size, so each page size starts from a fresh
        // read.
        auto paged = folder(*makeSource(MediaIndex::kBusName, pageSize), identifiers[1]);
        ASSERT_TRUE(paged);
        auto pagedSlices = slices(*paged);
        ASSERT_EQ(pagedSlices.size(), 3u) << pageSize;
        EXPECT_EQ(pagedSlices[2].items.size(), 18u) << pageSize;
        // The last item of the last slice is still the 120th file, so no row is lost or repeated
        // at page borders.
        EXPECT_EQ(std::get<std::shared_ptr<Image>>(pagedSlices[2].items.back())->url(),
                  pictures / "Holidays" / "holiday-119.jpg");
    }
    auto listed = slices(*holidays);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].items.size(), 51u);
    EXPECT_EQ(listed[1].items.size(), 51u);
    EXPECT_EQ(listed[2].items.size(), 18u);
    // sliceCount is carried on the last slice: 120 items in slices of 51 gives 3.
    EXPECT_EQ(listed[2].flags.sliceCount, 3);
    EXPECT_TRUE(listed[2].flags.isLast);
    EXPECT_FALSE(listed[1].flags.isLast);
    auto first = std::get<std::shared_ptr<Image>>(listed[0].items.front());
    auto last = std::get<std::shared_ptr<Image>>(listed[2].items.back());
    // holiday-000 through holiday-119 are the 120 files, in file-name order.
    EXPECT_EQ(first->url(), pictures / "Holidays" / "holiday-000.jpg");
    EXPECT_EQ(last->url(), pictures / "Holidays" / "holiday-119.jpg");

    // What the page sees: the file's size and modification time, the pixel size from the file.
    auto json = first->json();
    EXPECT_EQ(json["name"], "holiday-000.jpg");
    // filesize is the size on disk. lastModified is the modification time in milliseconds as a
    // double, so 100 s becomes 100000.0.
    EXPECT_EQ(json["filesize"], static_cast<int64_t>(std::filesystem::file_size(*first->url())));
    // 16 × 12 is the pixel size the fixture pictures are written at.
    EXPECT_EQ(json["dimensionX"], 16);
    EXPECT_EQ(json["dimensionY"], 12);
    const auto modified = static_cast<int64_t>(*modificationSeconds(*first->url()));
    EXPECT_EQ(json["lastModified"], static_cast<double>(modified) * 1000.0);

    // Only pictures: the text file in Garden is not listed.
    auto garden = folder(*source, identifiers[0]);
    ASSERT_TRUE(garden);
    // Garden holds three pictures and a text file; only the three are listed.
    EXPECT_EQ(items(*garden).size(), 3u);

    // A folder the index does not list is not found, whatever the identifier says.
    for (const auto& missing :
         {"VQMediaLibrarySourcePrefix+tracker+" + urlOf(pictures),
          std::string("VQMediaLibrarySourcePrefix+tracker+file:///etc"),
          std::string("VQMediaLibrarySourcePrefix+tracker+\" } } #"), std::string("VQMediaLibrarySourcePrefix+tracker"),
          std::string("VQMediaLibrarySourcePrefix+camera+root")}) {
        EXPECT_FALSE(folder(*source, missing)) << missing;
    }
}

TEST_F(MediaIndexTest, IdentifiersSurviveAReReadAndResolveWhileTheFileKeepsItsSize) {
    auto garden = folder(*source, "VQMediaLibrarySourcePrefix+tracker+" + urlOf(pictures / "Garden"));
    ASSERT_TRUE(garden);
    // Every item in these folders is assumed to be an Image; std::get throws for a folder.
    auto identifiersOf = [](ImageFolder& group) {
        std::vector<std::string> identifiers;
        for (auto& item : items(group)) identifiers.push_back(std::get<std::shared_ptr<Image>>(item)->identifier());
        return identifiers;
    };
    const auto first = identifiersOf(*garden);
    ASSERT_EQ(first.size(), 3u);
    // Listing the same folder twice yields the same identifiers.
    EXPECT_EQ(identifiersOf(*garden), first);
    // A fresh source, as in the next run of the application.
    auto again = makeSource();
    auto gardenAgain = folder(*again, garden->identifier());
    ASSERT_TRUE(gardenAgain);
    EXPECT_EQ(identifiersOf(*gardenAgain), first);

    // Picture identifiers have five parts. Part 1 is the file size in bytes, part 3 is the kind,
    // and part 4 is the file URL.
    const auto parts = identifier::split(first[0]);
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0], "VQMediaLibrarySourcePrefix");
    EXPECT_EQ(parts[1], std::to_string(std::filesystem::file_size(pictures / "Garden" / "garden-1.jpg")));
    EXPECT_EQ(parts[3], "tracker");
    EXPECT_EQ(parts[4], urlOf(pictures / "Garden" / "garden-1.jpg"));

    // The identifier resolves through the new source to the same file and to an identical
    // identifier.
    auto found = image(*again, first[0]);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->url(), pictures / "Garden" / "garden-1.jpg");
    EXPECT_EQ(found->identifier(), first[0]);

    // The same object with another size, files the index does not list, and text that is no
    // URL at all: none of them is found.
    auto otherSize = parts;
    otherSize[1] = "1";
    // Cases that must not resolve: a wrong size, a non-picture file in an indexed folder, a file
    // outside the index, text that is no URL, and an identifier cut off after "tracker".
    for (const auto& missing :
         {identifier::join(otherSize),
          "VQMediaLibrarySourcePrefix+" + parts[1] + "+0.0+tracker+" + urlOf(pictures / "Garden" / "notes.txt"),
          "VQMediaLibrarySourcePrefix+" + parts[1] + "+0.0+tracker+file:///etc/passwd",
          "VQMediaLibrarySourcePrefix+" + parts[1] + "+0.0+tracker+\" } } SELECT * { ?a ?b ?c",
          std::string("VQMediaLibrarySourcePrefix+1+0.0+tracker")}) {
        EXPECT_FALSE(image(*again, missing)) << missing;
    }
}

TEST_F(MediaIndexTest, RenditionsAreMadeFromThePicturesFile) {
    // The identifier is assembled by hand with the file's real size and "0.0" as the second
    // number, and it still resolves.
    auto found = image(*source, "VQMediaLibrarySourcePrefix+" +
                                    std::to_string(std::filesystem::file_size(pictures / "Garden" / "garden-2.jpg")) +
                                    "+0.0+tracker+" + urlOf(pictures / "Garden" / "garden-2.jpg"));
    ASSERT_TRUE(found);
    auto destination = root() / "tmp" / "rendition.jpg";
    auto answer = std::make_shared<std::promise<bool>>();
    // The rendition is asked for at 20 pixels along the long side; the result is reduced to
    // success or failure.
    found->renderScaled(20, destination, KeepPng::no, [answer](auto result) { answer->set_value(bool(result)); });
    ASSERT_TRUE(await(answer->get_future()));
    auto properties = codecs::readProperties(destination);
    ASSERT_TRUE(properties);
    EXPECT_EQ(properties->width, 20);
    // 15 follows from the picture's 4:3 shape: 20 × 3 / 4.
    EXPECT_EQ(properties->height, 15);
}

TEST_F(MediaIndexTest, APictureAddedToAnIndexedFolderIsReportedAndListed) {
    auto garden = folder(*source, "VQMediaLibrarySourcePrefix+tracker+" + urlOf(pictures / "Garden"));
    ASSERT_TRUE(garden);
    int reports = 0;
    // Each report of a change to Garden is counted.
    garden->watch([&](std::shared_ptr<ImageFolder>) { ++reports; });
    // Pumps the queue for 200 ms with a predicate that is never true, so the watch is set up
    // before the file appears.
    mainqueue::runUntil([] { return false; }, 200ms);
    test::writeJpeg(pictures / "Garden" / "garden-new.jpg", 24, 18);
    // The index may take a long while to notice a new file; the test waits up to 60 s.
    EXPECT_TRUE(mainqueue::runUntil([&] { return reports > 0; }, 60s));
    // The report may come before the picture's own entry is complete (the extractor types it as
    // an image later, slowly on a busy machine); it is listed soon after.
    bool listed = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Lists again every 250 ms until the new file shows up or 60 s have passed.
    while (!listed && std::chrono::steady_clock::now() < deadline) {
        for (auto& item : items(*garden)) {
            if (std::get<std::shared_ptr<Image>>(item)->url() == pictures / "Garden" / "garden-new.jpg") listed = true;
        }
        if (!listed) mainqueue::runUntil([] { return false; }, 250ms);
    }
    EXPECT_TRUE(listed);
    // Three pictures plus the new one.
    EXPECT_EQ(count(*garden), 4);
}

}  // namespace
}  // namespace pp
