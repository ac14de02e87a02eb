/*
 * Exercises RetainedImageSource against a real folder tree under the fixture root. Pictures are
 * retained as copies named by their hashed identifier, inside one folder per context below
 * Retained Images. The fixture wraps the source's callback-based methods so tests can use them as
 * plain calls: retain runs the main queue until its answer arrives, and setRetained runs on a
 * worker thread while the main queue delivers the answers of the copies. Before each test, three
 * JPEGs p1 to p3 of different widths are written.
 */
#include "core/images/RetainedImageSource.h"

#include "LibraryFixture.h"
#include "TestImages.h"

#include "base/Text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace pp {
namespace {

class RetainedImageSourceTest : public test::LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        context = makeContext();
        source = std::make_unique<RetainedImageSource>(context, root() / "Retained Images");
        // name[1] is the digit character, so each width is 20 plus its character code, for example
        // 69 for '1'. The three files therefore differ in size and bytes.
        for (const char* name : {"p1.jpg", "p2.jpg", "p3.jpg"}) test::writeJpeg(root() / name, 20 + name[1], 20);
    }

    // Builds a RetainedImage for any id, backed by a file under the root. The file need not exist,
    // which the failure cases rely on.
    std::shared_ptr<Image> picture(const std::string& id, const std::string& file) {
        return std::make_shared<RetainedImage>(context, id, root() / file);
    }

    Result<std::shared_ptr<Image>, ImageError> retain(const std::shared_ptr<Image>& image, const std::string& where) {
        std::optional<Result<std::shared_ptr<Image>, ImageError>> answer;
        source->retain(image, where, [&](auto result) { answer.emplace(result); });
        // The answer can arrive through the main queue, so the queue is run until it is set, for
        // up to 5 seconds.
        mainqueue::runUntil([&] { return answer.has_value(); }, std::chrono::seconds(5));
        return *answer;
    }

    // Runs off the main thread, as it must, while the main queue delivers the copies' answers.
    Result<void, ImageError> setRetained(const std::vector<std::shared_ptr<Image>>& images, const std::string& where,
                                         std::vector<std::pair<int64_t, int64_t>>& progress) {
        // The mutex guards progress and answer, which the callbacks write on whatever thread runs
        // them and the main-thread loop reads.
        std::mutex mutex;
        std::optional<Result<void, ImageError>> answer;
        std::thread worker([&] {
            source->setRetained(
                images, where,
                [&](int64_t position, int64_t total) {
                    std::lock_guard lock(mutex);
                    progress.emplace_back(position, total);
                },
                [&](Result<void, ImageError> result) {
                    std::lock_guard lock(mutex);
                    answer.emplace(result);
                });
        });
        mainqueue::runUntil(
            [&] {
                std::lock_guard lock(mutex);
                return answer.has_value();
            },
            std::chrono::seconds(10));
        // Joined only after the answer has arrived; the worker may still be returning from
        // setRetained at that point.
        worker.join();
        return *answer;
    }

    std::filesystem::path file(const std::string& where, const std::string& id) {
        // The path a retained copy must have: the context folder, then the hashed identifier.
        return root() / "Retained Images" / where / hashedKey(id);
    }

    std::shared_ptr<ImageLibraryContext> context;
    std::unique_ptr<RetainedImageSource> source;
};

TEST_F(RetainedImageSourceTest, RetainsOnceAndLinksCopiesBetweenContexts) {
    ASSERT_TRUE(retain(picture("P1", "p1.jpg"), "A"));
    EXPECT_EQ(test::readBytes(file("A", "P1")), test::readBytes(root() / "p1.jpg"));
    // A second retention leaves the copy alone, even when the picture's file changed meanwhile.
    test::writeBytes(root() / "p1.jpg", "changed");
    ASSERT_TRUE(retain(picture("P1", "p1.jpg"), "A"));
    EXPECT_NE(test::readBytes(file("A", "P1")), "changed");

    // The source file may even be gone: the copy in A is linked into B.
    std::filesystem::remove(root() / "p1.jpg");
    // With p1.jpg gone, retaining in B still succeeds because A's copy is hard-linked into B: the
    // two names share one inode and the link count is 2.
    ASSERT_TRUE(retain(picture("P1", "p1.jpg"), "B"));
    struct stat a {
    }, b{};
    ::stat(file("A", "P1").c_str(), &a);
    ::stat(file("B", "P1").c_str(), &b);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);

    // Found by identifier in any context; releasing one context keeps the other copy.
    EXPECT_TRUE(source->imageURL("P1"));
    ASSERT_TRUE(source->releaseImage("P1", "A"));
    EXPECT_FALSE(std::filesystem::exists(file("A", "P1")));
    EXPECT_TRUE(std::filesystem::exists(file("B", "P1")));
    // Releasing a copy that is already gone still succeeds.
    ASSERT_TRUE(source->releaseImage("P1", "A"));

    // A picture whose copy fails is not retained.
    auto failed = retain(picture("P9", "missing.jpg"), "A");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().general, GeneralError::pictureReservationError);
    EXPECT_FALSE(std::filesystem::exists(file("A", "P9")));
}

TEST_F(RetainedImageSourceTest, SetRetainedKeepsExactlyTheGivenPictures) {
    ASSERT_TRUE(retain(picture("P1", "p1.jpg"), "ctx"));
    ASSERT_TRUE(retain(picture("P3", "p3.jpg"), "ctx"));
    // A hidden file in the context folder must survive setRetained's pruning.
    test::writeBytes(root() / "Retained Images" / "ctx" / ".hidden", "stays");

    std::vector<std::pair<int64_t, int64_t>> progress;
    ASSERT_TRUE(setRetained({picture("P1", "p1.jpg"), picture("P2", "p2.jpg")}, "ctx", progress));
    // Each report is (position, total), with 0-based positions; they are sorted because their
    // order is not fixed.
    std::sort(progress.begin(), progress.end());
    EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{0, 2}, {1, 2}}));
    EXPECT_TRUE(std::filesystem::exists(file("ctx", "P1")));
    EXPECT_TRUE(std::filesystem::exists(file("ctx", "P2")));
    EXPECT_FALSE(std::filesystem::exists(file("ctx", "P3")));
    EXPECT_TRUE(std::filesystem::exists(root() / "Retained Images" / "ctx" / ".hidden"));

    // A failing retention keeps what was there and reports the failure.
    progress.clear();
    auto failed = setRetained({picture("P9", "missing.jpg")}, "ctx", progress);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().general, GeneralError::pictureReservationError);
    EXPECT_TRUE(std::filesystem::exists(file("ctx", "P1")));

    // An empty list empties the context, which still counts as a context.
    progress.clear();
    // An empty list sends no progress and removes every copy, yet the ctx folder stays and is
    // still listed by contexts().
    ASSERT_TRUE(setRetained({}, "ctx", progress));
    EXPECT_TRUE(progress.empty());
    EXPECT_FALSE(std::filesystem::exists(file("ctx", "P1")));
    auto contexts = source->contexts();
    EXPECT_EQ(contexts, std::vector<std::string>{"ctx"});
}

TEST_F(RetainedImageSourceTest, SetRetainedCalledOnTheMainThreadDoesNotBlockIt) {
    std::atomic<bool> done{false};
    std::atomic<int> reports{0};
    // Called on the main thread itself, unlike the fixture helper; completion must still arrive
    // while the test runs the queue.
    source->setRetained(
        {picture("P1", "p1.jpg"), picture("P2", "p2.jpg")}, "main", [&](int64_t, int64_t) { ++reports; },
        [&](Result<void, ImageError> result) {
            EXPECT_TRUE(result);
            done = true;
        });
    // The copies answer on the main queue, which keeps running.
    EXPECT_TRUE(mainqueue::runUntil([&] { return done.load(); }, std::chrono::seconds(10)));
    // One progress report per picture.
    EXPECT_EQ(reports.load(), 2);
    EXPECT_TRUE(std::filesystem::exists(file("main", "P2")));
}

TEST_F(RetainedImageSourceTest, ContextsAndInfoSeeOnlyTheirOwnContext) {
    ASSERT_TRUE(retain(picture("P1", "p1.jpg"), "A"));
    // .trash is hidden, so contexts() must not list it.
    std::filesystem::create_directories(root() / "Retained Images" / ".trash");
    // Information is per context: P1 is retained in A, so asking about B reports exists false.
    auto info = source->retainedImageInfo({"P1", "P2"}, "B");
    ASSERT_TRUE(info);
    EXPECT_EQ(nlohmann::json(info.value()),
              nlohmann::json::parse(R"([{"id":"P1","exists":false},{"id":"P2","exists":false}])"));
    EXPECT_EQ(nlohmann::json(source->retainedImageInfo({"P1"}, "A").value())[0]["exists"], true);
    EXPECT_EQ(source->contexts(), std::vector<std::string>{"A"});
}

TEST_F(RetainedImageSourceTest, FindsOnlyPlainCopiesInVisibleContexts) {
    // Builds decoys that must not count as copies: a directory with a hashed name, a file in the
    // hidden .trash, a symlink to a picture, and a directory symlink named Alias that points to
    // .trash.
    const auto base = root() / "Retained Images";
    std::filesystem::create_directories(base / "A");
    std::filesystem::create_directories(base / ".trash");
    std::filesystem::create_directories(base / "A" / hashedKey("Folder"));
    test::writeBytes(base / ".trash" / hashedKey("Trashed"), "x");
    std::filesystem::create_symlink(root() / "p1.jpg", base / "A" / hashedKey("Linked"));
    std::filesystem::create_directory_symlink(base / ".trash", base / "Alias");
    ASSERT_TRUE(retain(picture("Kept", "p2.jpg"), "B"));
    // Many other copies around it change nothing.
    for (int i = 0; i < 50; ++i) test::writeBytes(base / "A" / hashedKey("other" + std::to_string(i)), "x");

    // imageURL looks through the visible contexts and returns the path of the plain file it finds.
    EXPECT_EQ(source->imageURL("Kept"), file("B", "Kept"));
    for (const char* missing : {"Folder", "Trashed", "Linked", "Nobody"}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(source->imageURL(missing), std::nullopt);
    }
}

TEST_F(RetainedImageSourceTest, ContextNamesNeverLeaveTheRoot) {
    const auto before = root() / "Retained Images";
    // Empty, dot, dot-dot, escaping, slashed, hidden and absolute names are each refused with
    // inputInvalid by every method that takes a context.
    for (const std::string bad : {"", ".", "..", "../escape", "a/b", ".hidden", "/tmp/x"}) {
        SCOPED_TRACE(bad);
        auto retained = retain(picture("P1", "p1.jpg"), bad);
        ASSERT_FALSE(retained);
        EXPECT_EQ(retained.error().general, GeneralError::inputInvalid);
        EXPECT_EQ(source->releaseImage("P1", bad).error().general, GeneralError::inputInvalid);
        EXPECT_FALSE(source->retainedImageInfo({"P1"}, bad));
        std::vector<std::pair<int64_t, int64_t>> progress;
        EXPECT_EQ(setRetained({}, bad, progress).error().general, GeneralError::inputInvalid);
        std::optional<Result<std::shared_ptr<Image>, ImageError>> imported;
        source->retainFile(root() / "p1.jpg", bad, [&](auto result) { imported.emplace(result); });
        // retainFile answers a refused context before it returns, since imported is read here
        // without running the queue.
        EXPECT_EQ(imported->error().general, GeneralError::inputInvalid);
    }
    EXPECT_FALSE(std::filesystem::exists(root() / "escape"));
    // The root stays empty, which shows that none of the refused calls created anything.
    EXPECT_TRUE(std::filesystem::is_empty(before));
}

TEST_F(RetainedImageSourceTest, ImportedFilesGetAFreshUpperCaseIdentifier) {
    std::optional<Result<std::shared_ptr<Image>, ImageError>> imported;
    // retainFile answers within the call here too, as imported is checked immediately afterwards.
    source->retainFile(root() / "p2.jpg", "ctx", [&](auto result) { imported.emplace(result); });
    ASSERT_TRUE(imported && imported->ok());
    const auto id = imported->value()->identifier();
    EXPECT_EQ(id.size(), 36u);
    // The identifier equals its own upper-cased form, so it contains no lower-case letters.
    EXPECT_EQ(id, std::string(g_ascii_strup(id.c_str(), -1)));
    EXPECT_EQ(imported->value()->url(), file("ctx", id));
    EXPECT_EQ(imported->value()->name(), hashedKey(id));
    source->retainFile(root() / "missing.jpg", "ctx", [&](auto result) { imported.emplace(result); });
    EXPECT_EQ(imported->error().general, GeneralError::pictureReservationError);
}

}  // namespace
}  // namespace pp
