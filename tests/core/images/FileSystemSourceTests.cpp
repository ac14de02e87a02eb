/*
 * Tests the file-system image source on a temporary library: granting folders as bookmarks,
 * listing the root items, listing folders in slices, identifiers and their checks, removal, which
 * paths the library serves, and watching. An image identifier joins with "+" the source prefix,
 * the file size, the modification seconds, the bookmark name and the path relative to the granted
 * folder. A folder identifier holds only the prefix, bookmark name and relative path. The fixture
 * turns the callback-based lookups into direct calls and copies one small JPEG wherever a picture
 * is needed.
 */
#include "core/images/FileSystemFolder.h"
#include "core/images/FileSystemImage.h"
#include "core/images/FileSystemImageSource.h"
#include "core/images/ImageIdentifier.h"
#include "core/images/ImageLibrary.h"
#include "core/images/WatchController.h"

#include "LibraryFixture.h"
#include "TestImages.h"

#include "base/NotificationCenter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>
#include <condition_variable>
#include <future>

namespace pp {
namespace {

class FileSystemSourceTest : public test::LibraryFixture {
protected:
    // Every picture the tests create is a copy of the one 32 × 24 JPEG written here, outside the
    // granted "Chosen" folder.
    void SetUp() override {
        LibraryFixture::SetUp();
        context = makeContext();
        source = std::make_shared<FileSystemImageSource>(context);
        chosen = root() / "Chosen";
        std::filesystem::create_directories(chosen);
        jpeg = root() / "template.jpg";
        test::writeJpeg(jpeg, 32, 24);
    }

    // Creates missing parent folders and overwrites an existing file, so a path can be given a
    // picture more than once.
    void picture(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file(jpeg, path, std::filesystem::copy_options::overwrite_existing);
    }

    // Grants the folder, then returns the bookmark name recorded for it. On failure, or when no
    // name is found, the EXPECTs fail and an empty string is returned.
    std::string grant(const std::filesystem::path& folder) {
        auto added = source->addFolders({folder});
        EXPECT_TRUE(added);
        auto name = context->bookmarks().bookmarkName(folder);
        EXPECT_TRUE(name && name.value());
        return name && name.value() ? *name.value() : std::string();
    }

    // The result is captured by reference, so it counts only if the source answers before this
    // returns. Otherwise, or on an error, the pointer stays null.
    std::shared_ptr<ImageFolder> folder(const std::string& identifier) {
        std::shared_ptr<ImageFolder> found;
        source->folder(identifier, [&](Result<std::shared_ptr<ImageFolder>, ImageError> result) {
            if (result) found = result.value();
        });
        return found;
    }

    // Dereferences the answer unchecked, so this helper relies on image() answering before it
    // returns.
    Result<std::shared_ptr<Image>, ImageError> image(const std::string& identifier) {
        std::optional<Result<std::shared_ptr<Image>, ImageError>> answer;
        source->image(identifier, [&](Result<std::shared_ptr<Image>, ImageError> result) { answer.emplace(result); });
        return *answer;
    }

    // Runs a listing to its end and answers every slice.
    std::vector<ImageItemsResponse> list(const std::shared_ptr<ImageFolder>& listed) {
        // Slices may arrive from another thread. The promise is fulfilled by the slice flagged
        // isLast, and a listing that never finishes fails after 20 seconds.
        std::promise<void> done;
        std::vector<ImageItemsResponse> slices;
        listed->items([&](ImageItemsResponse response) {
            const bool last = response.flags.isLast;
            slices.push_back(std::move(response));
            if (last) done.set_value();
        });
        EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return slices;
    }

    // Folders are marked "folder:" (with "?" when they have no name), and the result is sorted so
    // the checks do not depend on listing order.
    static std::vector<std::string> names(const std::vector<ImageItemsResponse>& slices) {
        std::vector<std::string> result;
        for (const auto& slice : slices) {
            for (const auto& item : slice.items) {
                if (auto* folder = std::get_if<std::shared_ptr<ImageFolder>>(&item)) {
                    result.push_back("folder:" + (*folder)->name().value_or("?"));
                } else {
                    result.push_back(std::get<std::shared_ptr<Image>>(item)->name());
                }
            }
        }
        std::sort(result.begin(), result.end());
        return result;
    }

    std::shared_ptr<ImageLibraryContext> context;
    std::shared_ptr<FileSystemImageSource> source;
    std::filesystem::path chosen;
    std::filesystem::path jpeg;
};

// Adding the same folder again, even spelled as "Chosen/.", leaves one bookmark but posts the
// root-change notification each time.
TEST_F(FileSystemSourceTest, ChoosingAFolderTwiceKeepsOneGrantAndNotifiesEachTime) {
    int notifications = 0;
    auto token = NotificationCenter::shared().addObserver("VQImageLibraryRootItemsDidChange",
                                                          [&](const Notification&) { ++notifications; });
    ASSERT_TRUE(source->addFolders({chosen}));
    ASSERT_TRUE(source->addFolders({chosen / "."}));
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(context->bookmarks().bookmarkNames().size(), 1u);
    // Bookmark files end in ".bkmrk", and none whose name starts with "." (a temporary grant)
    // remains.
    for (const auto& entry : std::filesystem::directory_iterator(root() / "Bookmarks")) {
        EXPECT_EQ(entry.path().extension(), ".bkmrk");
        EXPECT_NE(entry.path().filename().string()[0], '.') << "temporary grants are gone";
    }
    // A failing folder stops the list and posts nothing.
    EXPECT_FALSE(source->addFolders({root() / "does-not-exist"}));
    EXPECT_EQ(notifications, 2);
}

// The second context has a Pictures folder, which appears in the root list beside the granted
// folders. The "Doomed" grant is dropped because its folder no longer exists.
TEST_F(FileSystemSourceTest, RootItemsListChosenFoldersThatStillExist) {
    auto context2 = makeContext(/*withPicturesFolder=*/true);
    PlatformPhotoLibrary library(context2);
    std::filesystem::create_directories(root() / "Second");
    grant(chosen);
    grant(root() / "Second");
    std::filesystem::create_directories(root() / "Doomed");
    grant(root() / "Doomed");
    std::filesystem::remove(root() / "Doomed");

    std::optional<Result<ImageItemsResponse, ImageError>> answer;
    library.rootItems([&](Result<ImageItemsResponse, ImageError> result) { answer.emplace(result); });
    ASSERT_TRUE(answer && answer->ok());
    std::vector<std::string> listed;
    for (const auto& item : answer->value().items) {
        auto json = toJson(item);
        listed.push_back(json["name"]);
        // "removable" is the text "true", not a boolean, for every root item, including Pictures.
        EXPECT_EQ(json["removable"], "true");
        EXPECT_NE(json["icon"].get<std::string>().find("/_file/"), std::string::npos);
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"Chosen", "Pictures", "Second"}));
    // All three root items come in a single slice that is also flagged last.
    EXPECT_TRUE(answer->value().items.size() == 3 && answer->value().flags.isLast);
    // Icons are 64 × 64 PNG files in the icon cache.
    auto icon = std::get<std::shared_ptr<ImageFolder>>(answer->value().items[0])->icon();
    ASSERT_TRUE(icon);
    // The icon is decoded to confirm it really is a 64-pixel-wide PNG and not just a file with
    // that name.
    auto rendition = test::inspect(*icon);
    ASSERT_TRUE(rendition);
    EXPECT_EQ(rendition->loader, "pngload");
    EXPECT_EQ(rendition->width, 64);
    EXPECT_EQ(icon->parent_path(), root() / "tmp" / "icons");
}

// 60 pictures plus "With" and "Nested" make 62 listed items, split 50 + 12. The empty folder,
// notes.txt, raw.nef and anything whose name starts with "." are left out.
TEST_F(FileSystemSourceTest, ListsPicturesAndNonEmptySubfoldersInSlices) {
    for (int i = 0; i < 60; ++i) picture(chosen / ("p" + std::to_string(i) + ".jpg"));
    picture(chosen / "With" / "inside.jpg");
    std::filesystem::create_directories(chosen / "Nested" / "Empty");  // counts 1: it holds a folder
    std::filesystem::create_directories(chosen / "Empty");
    test::writeBytes(chosen / "notes.txt", "text");
    picture(chosen / "raw.nef");
    picture(chosen / ".hidden.jpg");
    std::filesystem::create_directories(chosen / ".hiddenfolder");
    picture(chosen / ".hiddenfolder" / "a.jpg");
    const auto name = grant(chosen);

    // The granted folder itself has an empty relative path, hence the trailing "+".
    auto top = folder("VQFileSystemSourcePrefix+" + name + "+");
    ASSERT_TRUE(top);
    auto slices = list(top);
    ASSERT_EQ(slices.size(), 2u);
    EXPECT_EQ(slices[0].items.size(), 50u);
    EXPECT_EQ(slices[1].items.size(), 12u);
    EXPECT_TRUE(slices[1].flags.isLast);
    auto listed = names(slices);
    EXPECT_TRUE(std::count(listed.begin(), listed.end(), "folder:With"));
    EXPECT_TRUE(std::count(listed.begin(), listed.end(), "folder:Nested"));
    EXPECT_FALSE(std::count(listed.begin(), listed.end(), "folder:Empty"));
    EXPECT_EQ(static_cast<FileSystemFolder&>(*top).countPictures(), 63);  // 60 + With + Nested + Empty

    // Inside "Nested", the empty folder is not listed.
    auto nested = folder("VQFileSystemSourcePrefix+" + name + "+Nested");
    ASSERT_TRUE(nested);
    auto inner = list(nested);
    ASSERT_EQ(inner.size(), 1u);
    // "Nested" holds only an empty folder, so its listing is a single empty slice.
    EXPECT_TRUE(inner[0].items.empty());

    // Counting answers on the main queue.
    std::optional<int64_t> counted;
    nested->pictureCount([&](int64_t count) { counted = count; });
    // Runs the main queue until the count arrives or 5 seconds pass.
    mainqueue::runUntil([&] { return counted.has_value(); }, std::chrono::seconds(5));
    // The count for "Nested" is 1: its empty subfolder is counted even though the listing above
    // shows nothing.
    EXPECT_EQ(counted, 1);
}

TEST_F(FileSystemSourceTest, ANewerListingAbortsTheRunningOne) {
    // 120 pictures need three slices, 50 + 50 + 20, so an aborted listing can be told from a
    // finished one.
    for (int i = 0; i < 120; ++i) picture(chosen / ("p" + std::to_string(i) + ".jpg"));
    const auto name = grant(chosen);
    auto first = folder("VQFileSystemSourcePrefix+" + name + "+");
    ASSERT_TRUE(first);

    std::mutex mutex;
    std::condition_variable changed;
    bool secondStarted = false;
    std::vector<ImageItemsResponse> firstSlices;
    std::promise<void> firstDone;
    // Each slice is recorded under the mutex and announced. The callback then blocks until the
    // second listing has started, which holds the first listing between slices.
    first->items([&](ImageItemsResponse response) {
        std::unique_lock lock(mutex);
        const bool last = response.flags.isLast;
        firstSlices.push_back(std::move(response));
        changed.notify_all();
        // Hold the first listing after its first slice until the second one has started.
        changed.wait(lock, [&] { return secondStarted; });
        lock.unlock();
        // Last statement: the test may end as soon as this is set.
        if (last) firstDone.set_value();
    });
    {
        // Waits until the first slice has been recorded, so the second listing starts while the
        // first is surely still running.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return !firstSlices.empty(); }));
    }
    // The page asks again for the same folder, through a new lookup.
    auto second = folder("VQFileSystemSourcePrefix+" + name + "+");
    std::promise<void> secondDone;
    std::vector<ImageItemsResponse> secondSlices;
    second->items([&](ImageItemsResponse response) {
        const bool last = response.flags.isLast;
        secondSlices.push_back(std::move(response));
        if (last) secondDone.set_value();
    });
    {
        // The flag is set under the mutex before notifying, so the waiting callback cannot miss
        // the change.
        std::lock_guard lock(mutex);
        secondStarted = true;
    }
    changed.notify_all();
    ASSERT_EQ(firstDone.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(secondDone.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // The first listing ends after its 50 items with a second slice flagged last and wasAborted,
    // so sliceCount is 2. The second listing runs all three slices to completion.
    ASSERT_EQ(firstSlices.size(), 2u);
    EXPECT_EQ(firstSlices[0].items.size(), 50u);
    EXPECT_TRUE(firstSlices[1].flags.isLast);
    EXPECT_TRUE(firstSlices[1].flags.wasAborted);
    EXPECT_EQ(firstSlices[1].flags.sliceCount, 2);
    ASSERT_EQ(secondSlices.size(), 3u);
    EXPECT_FALSE(secondSlices[2].flags.wasAborted);
    EXPECT_EQ(secondSlices[2].items.size(), 20u);
}

// Plus signs in folder and file names survive the round trip through identifiers. A subfolder
// reports "removable" as "false".
TEST_F(FileSystemSourceTest, IdentifiersRoundTripWithPlusSignsAndDetectChangedFiles) {
    picture(chosen / "a+b" / "x+y.jpg");
    const auto name = grant(chosen);
    auto sub = folder("VQFileSystemSourcePrefix+" + name + "+a+b");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->identifier(), "VQFileSystemSourcePrefix+" + name + "+a+b");
    EXPECT_EQ(sub->json()["removable"], "false");
    auto slices = list(sub);
    ASSERT_EQ(slices.at(0).items.size(), 1u);
    auto listed = std::get<std::shared_ptr<Image>>(slices[0].items[0]);
    const std::string id = listed->identifier();
    // After the prefix, part 1 is the file size in bytes and part 2 the modification seconds,
    // written with a decimal point.
    auto parts = identifier::split(id);
    EXPECT_EQ(parts[1], std::to_string(std::filesystem::file_size(chosen / "a+b" / "x+y.jpg")));
    EXPECT_NE(parts[2].find('.'), std::string::npos) << "seconds are a floating text";

    auto found = image(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found.value()->identifier(), id);
    EXPECT_EQ(found.value()->url(), chosen / "a+b" / "x+y.jpg");

    // A new modification time or size makes the identifier stale.
    struct utimbuf times {
        1000, 1000
    };
    ::utime((chosen / "a+b" / "x+y.jpg").c_str(), &times);
    EXPECT_EQ(image(id).error().general, GeneralError::pictureNotExists);
    auto refreshed = std::make_shared<FileSystemImage>(context, name, "a+b/x+y.jpg")->identifier();
    EXPECT_NE(refreshed.find("+1000.0+"), std::string::npos);
    ASSERT_TRUE(image(refreshed));
    // The size changes but the time is set back to 1000, so the size is checked as well.
    test::writeBytes(chosen / "a+b" / "x+y.jpg", test::readBytes(jpeg) + "more");
    ::utime((chosen / "a+b" / "x+y.jpg").c_str(), &times);
    EXPECT_FALSE(image(refreshed));
}

TEST_F(FileSystemSourceTest, MalformedAndEscapingIdentifiersAreNotFound) {
    picture(chosen / "in.jpg");
    std::filesystem::create_directories(root() / "Outside");
    picture(root() / "Outside" / "secret.jpg");
    std::filesystem::create_symlink(root() / "Outside", chosen / "link");
    std::filesystem::create_symlink(root() / "Outside" / "secret.jpg", chosen / "linked.jpg");
    const auto name = grant(chosen);
    const auto size = std::to_string(std::filesystem::file_size(chosen / "in.jpg"));
    const auto seconds = identifier::floatingText(modificationSeconds(chosen / "in.jpg").value());
    // The outside file's real size and time are used so that only its location, not a stale stamp,
    // can cause the rejection.
    const auto secretSize = std::to_string(std::filesystem::file_size(root() / "Outside" / "secret.jpg"));
    const auto secretSeconds = identifier::floatingText(modificationSeconds(root() / "Outside" / "secret.jpg").value());
    // A well-formed identifier resolves, so the failures below come from each row's flaw.
    ASSERT_TRUE(image("VQFileSystemSourcePrefix+" + size + "+" + seconds + "+" + name + "+in.jpg"));

    // The rows are: no path part, a size that is not a number, seconds that are not a number, an
    // unknown bookmark, a bookmark name containing a path, a ".." path, a symlinked folder leading
    // out, a symlinked file leading out, a missing file and an empty path.
    const std::vector<std::string> pictures = {
        "VQFileSystemSourcePrefix+" + size + "+" + seconds + "+" + name,
        "VQFileSystemSourcePrefix+abc+" + seconds + "+" + name + "+in.jpg",
        "VQFileSystemSourcePrefix+" + size + "+soon+" + name + "+in.jpg",
        "VQFileSystemSourcePrefix+" + size + "+" + seconds + "+UNKNOWN+in.jpg",
        "VQFileSystemSourcePrefix+" + size + "+" + seconds + "+../Bookmarks/" + name + "+in.jpg",
        "VQFileSystemSourcePrefix+" + secretSize + "+" + secretSeconds + "+" + name + "+../Outside/secret.jpg",
        "VQFileSystemSourcePrefix+" + secretSize + "+" + secretSeconds + "+" + name + "+link/secret.jpg",
        "VQFileSystemSourcePrefix+" + secretSize + "+" + secretSeconds + "+" + name + "+linked.jpg",
        "VQFileSystemSourcePrefix+0+0.0+" + name + "+missing.jpg",
        "VQFileSystemSourcePrefix+0+0.0+" + name + "+",
    };
    for (const auto& id : pictures) {
        auto result = image(id);
        ASSERT_FALSE(result) << id;
        EXPECT_EQ(result.error().general, GeneralError::pictureNotExists) << id;
    }
    // The folder rows are: no "+" after the bookmark, a symlink leading out, "..", an absolute
    // path, ".." as the bookmark name, and a missing folder.
    const std::vector<std::string> folders = {std::string("VQFileSystemSourcePrefix+") + name,
                                              "VQFileSystemSourcePrefix+" + name + "+link",
                                              "VQFileSystemSourcePrefix+" + name + "+..",
                                              "VQFileSystemSourcePrefix+" + name + "+/etc",
                                              "VQFileSystemSourcePrefix+..+",
                                              "VQFileSystemSourcePrefix+" + name + "+missing"};
    for (const auto& id : folders) {
        EXPECT_FALSE(folder(id)) << id;
    }
    // The symbolic links that lead out are neither listed nor counted.
    auto top = folder("VQFileSystemSourcePrefix+" + name + "+");
    EXPECT_EQ(names(list(top)), std::vector<std::string>{"in.jpg"});
    EXPECT_EQ(static_cast<FileSystemFolder&>(*top).countPictures(), 1);
}

// Removing a granted folder moves its bookmark file into Bookmarks/deleted and drops it from the
// root list. Its pictures' identifiers still resolve.
TEST_F(FileSystemSourceTest, RemovedFoldersLeaveTheRootListButTheirPicturesStayReachable) {
    picture(chosen / "kept.jpg");
    const auto name = grant(chosen);
    auto top = folder("VQFileSystemSourcePrefix+" + name + "+");
    const auto id = std::get<std::shared_ptr<Image>>(list(top).at(0).items.at(0))->identifier();
    ASSERT_TRUE(top->remove());
    EXPECT_TRUE(std::filesystem::exists(root() / "Bookmarks" / "deleted" / (name + ".bkmrk")));
    EXPECT_TRUE(context->bookmarks().bookmarkNames().empty());
    std::optional<size_t> rootCount;
    source->rootItems([&](auto result) { rootCount = result.value().size(); });
    EXPECT_EQ(rootCount, 0u);
    EXPECT_TRUE(image(id));
    // Removing a subfolder does nothing.
    std::filesystem::create_directories(chosen / "sub");
    auto sub = folder("VQFileSystemSourcePrefix+" + name + "+sub");
    ASSERT_TRUE(sub);
    // remove() on a subfolder reports success.
    EXPECT_TRUE(sub->remove());
}

TEST_F(FileSystemSourceTest, ServesOnlyCachesRetainedCopiesAndGrantedPictures) {
    ImageLibrary library(context);
    picture(chosen / "in.jpg");
    test::writeBytes(chosen / "notes.txt", "x");
    picture(chosen / ".private" / "hidden.jpg");
    picture(root() / "Outside" / "secret.jpg");
    std::filesystem::create_symlink(root() / "Outside" / "secret.jpg", chosen / "linked.jpg");
    grant(chosen);
    // Renditions live under the context's images base URL and are served like granted pictures.
    const auto rendition = context->imagesBaseURL() / "abc" / "highquality" / "10.jpg";
    picture(rendition);
    picture(root() / "Retained Images" / "ctx" / "0123");
    picture(root() / "Bookmarks" / "x.jpg");

    struct Case {
        std::filesystem::path path;
        bool servable;
    };
    // Served: granted pictures, renditions and retained copies, the last even without an
    // extension. Refused: non-pictures, files under a hidden folder, a symlink's target outside
    // the grant, files elsewhere under the root, including Bookmarks and settings.json, and system
    // files.
    for (const auto& c : std::vector<Case>{
             {chosen / "in.jpg", true},
             {rendition, true},
             {root() / "Retained Images" / "ctx" / "0123", true},
             {chosen / "notes.txt", false},
             {chosen / ".private" / "hidden.jpg", false},
             {std::filesystem::canonical(chosen / "linked.jpg"), false},
             {root() / "Outside" / "secret.jpg", false},
             {root() / "Bookmarks" / "x.jpg", false},
             {root() / "settings.json", false},
             {"/etc/passwd", false},
         }) {
        EXPECT_EQ(library.isServable(c.path), c.servable) << c.path;
    }
}

TEST_F(FileSystemSourceTest, APictureObjectDescribesTheFileAsItWasWhenFirstAsked) {
    const auto name = grant(chosen);
    picture(chosen / "p.jpg");
    auto listed =
        std::get<std::shared_ptr<Image>>(list(folder("VQFileSystemSourcePrefix+" + name + "+")).at(0).items.at(0));
    const auto json = listed->json();
    const std::string id = json["id"];
    EXPECT_EQ(json["filesize"], std::filesystem::file_size(chosen / "p.jpg"));
    struct stat status {};
    ASSERT_EQ(::stat((chosen / "p.jpg").c_str(), &status), 0);
    // json reports lastModified in milliseconds with nanosecond precision: a time of 1000.5 s
    // gives 1000500. lastModified() itself returns seconds, as the 2000.0 below shows.
    EXPECT_DOUBLE_EQ(
        json["lastModified"].get<double>(),
        (static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9) * 1000.0);

    // The file changes: the object keeps one consistent description (its identifier, size and date
    // belong together), lookups with that identifier find nothing, and a new object sees the change.
    test::writeBytes(chosen / "p.jpg", test::readBytes(jpeg) + "more");
    struct utimbuf times {
        2000, 2000
    };
    ::utime((chosen / "p.jpg").c_str(), &times);
    // The object keeps its first description: identifier and size are taken once and not refreshed
    // from the changed file.
    EXPECT_EQ(listed->identifier(), id);
    EXPECT_EQ(listed->filesize(), json["filesize"].get<int64_t>());
    EXPECT_EQ(image(id).error().general, GeneralError::pictureNotExists);
    auto fresh = std::make_shared<FileSystemImage>(context, name, "p.jpg");
    EXPECT_EQ(fresh->filesize(), static_cast<int64_t>(std::filesystem::file_size(chosen / "p.jpg")));
    EXPECT_EQ(fresh->lastModified(), 2000.0);
    EXPECT_TRUE(image(fresh->identifier()));

    // A file that cannot be read describes as size 0 and no date.
    auto missing = std::make_shared<FileSystemImage>(context, name, "gone.jpg", chosen / "gone.jpg");
    EXPECT_EQ(missing->filesize(), 0);
    EXPECT_FALSE(missing->lastModified());
    EXPECT_NE(missing->identifier().find("+0+0.0+"), std::string::npos);
}

TEST_F(FileSystemSourceTest, OnlyTheLatestWatchedFolderReportsChanges) {
    std::filesystem::create_directories(root() / "Second");
    const auto first = grant(chosen);
    const auto second = grant(root() / "Second");
    std::vector<std::string> reports;
    // Watching the second folder replaces the first watch, so files added to "Chosen" go
    // unreported.
    folder("VQFileSystemSourcePrefix+" + first + "+")->watch([&](auto changed) {
        reports.push_back(changed->identifier());
    });
    folder("VQFileSystemSourcePrefix+" + second + "+")->watch([&](auto changed) {
        reports.push_back(changed->identifier());
    });
    // Gives the watch time to start before files are written.
    test::drainMainQueue(std::chrono::milliseconds(200));
    picture(chosen / "a.jpg");
    picture(root() / "Second" / "b.jpg");
    picture(root() / "Second" / "c.jpg");
    mainqueue::runUntil([&] { return !reports.empty(); }, std::chrono::seconds(5));
    // Keeps running the queue so that any further report would be caught. Exactly one report for
    // "Second" shows that its two new files were reported once.
    test::drainMainQueue(std::chrono::milliseconds(400));
    EXPECT_EQ(reports, std::vector<std::string>{"VQFileSystemSourcePrefix+" + second + "+"});
    // The controller is shared across tests, so it is stopped before the next one.
    WatchController::shared().stop();
}

}  // namespace
}  // namespace pp
