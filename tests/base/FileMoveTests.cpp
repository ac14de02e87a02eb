/*
 * Tests moveItem, which moves a file or folder to a new path, within one file system or across
 * two. ScratchFolder gives each test a fresh folder made with g_mkdtemp and removes it with
 * everything inside. CrossDeviceMove puts its source on /dev/shm and its target under the build
 * folder, and skips when the two share a device. The tests check that contents arrive, that links
 * stay links and that the source is gone afterwards. They also check that a failed copy leaves
 * nothing at the target, and that an occupied target or a missing source is refused.
 */
#include "base/FileMove.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

namespace pp {
namespace {

namespace fs = std::filesystem;

// A folder made below `parent` and removed with everything in it.
class ScratchFolder {
public:
    explicit ScratchFolder(const fs::path& parent) {
        fs::create_directories(parent);
        std::string pattern = (parent / "pp-move-XXXXXX").string();
        // g_mkdtemp fills in the XXXXXX in place and returns null on failure, in which case m_path
        // stays empty and SetUp skips.
        if (g_mkdtemp(pattern.data())) m_path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        // The error_code overload is used so the destructor never throws, even when the folder is
        // already gone.
        if (!m_path.empty()) fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
    std::ifstream input(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

// The device of the path, or 0 when stat fails.
dev_t deviceOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_dev : 0;
}

// Source folders on tmpfs (/dev/shm), targets in the build folder: two file systems, as the
// private temporary directory and Application Support may be.
class CrossDeviceMove : public ::testing::Test {
protected:
    void SetUp() override {
        if (source.path().empty() || target.path().empty()) GTEST_SKIP() << "no scratch folder on /dev/shm";
        // The test depends on two devices, so it skips rather than pass by a plain rename.
        if (deviceOf(source.path()) == deviceOf(target.path())) {
            GTEST_SKIP() << "/dev/shm and the build folder are one file system here; nothing crosses devices";
        }
    }
    ScratchFolder source{"/dev/shm"};
    ScratchFolder target{fs::path(PP_BINARY_DIR) / "test-scratch"};
};

TEST_F(CrossDeviceMove, MovesFoldersAndFilesAcrossFileSystems) {
    write(source.path() / "tree" / "index.html", "<html>");
    write(source.path() / "tree" / "js" / "app.js", "app");
    // The link's target is relative, so it still points at js inside the tree after the move.
    fs::create_directory_symlink("js", source.path() / "tree" / "link");
    write(source.path() / "single.txt", "one");

    ASSERT_TRUE(moveItem(source.path() / "tree", target.path() / "tree"));
    EXPECT_EQ(read(target.path() / "tree" / "index.html"), "<html>");
    EXPECT_EQ(read(target.path() / "tree" / "js" / "app.js"), "app");
    // Links stay links: nothing they point to is copied in their place.
    EXPECT_TRUE(fs::is_symlink(target.path() / "tree" / "link"));
    EXPECT_FALSE(fs::exists(source.path() / "tree"));

    ASSERT_TRUE(moveItem(source.path() / "single.txt", target.path() / "single.txt"));
    EXPECT_EQ(read(target.path() / "single.txt"), "one");
    EXPECT_FALSE(fs::exists(source.path() / "single.txt"));
    // Only the two moved items are there: no staging copies.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.path()), fs::directory_iterator()), 2);
}

TEST_F(CrossDeviceMove, AFailedCopyLeavesNothingAtTheTargetAndTheSourceWhole) {
    // A named pipe cannot be copied, so the copy fails halfway through the folder.
    write(source.path() / "tree" / "a.txt", "a");
    ASSERT_EQ(::mkfifo((source.path() / "tree" / "pipe").c_str(), 0600), 0);
    write(source.path() / "tree" / "z.txt", "z");

    // The pipe makes the copy fail partway through the tree.
    auto moved = moveItem(source.path() / "tree", target.path() / "tree");
    EXPECT_FALSE(moved);
    EXPECT_FALSE(fs::exists(target.path() / "tree"));
    EXPECT_TRUE(fs::is_empty(target.path())) << "a staging copy was left behind";
    // Both ordinary files are still at the source, so nothing was removed before the copy failed.
    EXPECT_EQ(read(source.path() / "tree" / "a.txt"), "a");
    EXPECT_EQ(read(source.path() / "tree" / "z.txt"), "z");
}

// Both paths are under the build folder, on one device, so the first move is a rename. Moving onto
// the existing to folder fails and leaves it unchanged, and a missing source fails without
// creating its target.
TEST(FileMove, RenamesWithinOneFileSystemAndRefusesAnOccupiedTarget) {
    ScratchFolder folder{fs::path(PP_BINARY_DIR) / "test-scratch"};
    write(folder.path() / "from" / "a.txt", "a");
    ASSERT_TRUE(moveItem(folder.path() / "from", folder.path() / "to"));
    EXPECT_EQ(read(folder.path() / "to" / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(folder.path() / "from"));

    write(folder.path() / "other" / "b.txt", "b");
    EXPECT_FALSE(moveItem(folder.path() / "other", folder.path() / "to"));
    EXPECT_EQ(read(folder.path() / "to" / "a.txt"), "a");
    EXPECT_FALSE(moveItem(folder.path() / "absent", folder.path() / "elsewhere"));
    EXPECT_FALSE(fs::exists(folder.path() / "elsewhere"));
}

}  // namespace
}  // namespace pp
