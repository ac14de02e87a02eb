#include "base/DurableFileBatch.h"
#include "base/FileDescriptor.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace pp {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::set<std::string> names(const fs::path& directory) {
    std::set<std::string> result;
    for (const auto& item : fs::directory_iterator(directory)) result.insert(item.path().filename().string());
    return result;
}

TEST(DurableFileBatch, CommitPutsEveryFileInPlaceAndHandsOutWhatItReplaced) {
    test::TemporaryDirectory directory;
    const fs::path folder = directory.path() / "store";
    fs::create_directory(folder);
    std::ofstream(folder / "map") << "old map";
    std::ofstream(folder / "previous") << "older map";
    std::ofstream(folder / "list") << "old list";
    std::ofstream(directory.path() / "downloaded") << "new map";

    int asked = 0;
    {
        DurableFileBatch batch(folder);
        batch.renameFirst("map", "previous");
        ASSERT_TRUE(batch.adopt("map", directory.path() / "downloaded", [&] {
            ++asked;
            return true;
        }));
        ASSERT_TRUE(batch.write("list", "new list"));
        ASSERT_TRUE(batch.write("added", "added"));
        // Nothing is in place before the commit.
        EXPECT_EQ(contents(folder / "map"), "old map");
        EXPECT_FALSE(fs::exists(directory.path() / "downloaded"));
        ASSERT_TRUE(batch.commit());

        EXPECT_EQ(asked, 1);
        EXPECT_EQ(names(folder), (std::set<std::string>{"added", "list", "map", "previous"}));
        EXPECT_EQ(contents(folder / "map"), "new map");
        EXPECT_EQ(contents(folder / "previous"), "old map");
        EXPECT_EQ(contents(folder / "list"), "new list");

        // The replaced files are still open, with their old contents, until the caller lets go.
        auto replaced = batch.takeReplacedFiles();
        std::multiset<std::string> old;
        for (const auto& file : replaced) old.insert(readAll(file.get()).value_or("unreadable"));
        EXPECT_EQ(old, (std::multiset<std::string>{"old list", "older map"}));
        EXPECT_TRUE(batch.takeReplacedFiles().empty());
    }

    // A flush elsewhere that failed is made good by flushing the file here.
    std::ofstream(directory.path() / "again") << "newer map";
    DurableFileBatch batch(folder);
    ASSERT_TRUE(batch.adopt("map", directory.path() / "again", [] { return false; }));
    ASSERT_TRUE(batch.commit());
    EXPECT_EQ(contents(folder / "map"), "newer map");
}

TEST(DurableFileBatch, BatchThatIsNotCommittedLeavesTheFolderAsItWas) {
    test::TemporaryDirectory directory;
    std::ofstream(directory.path() / "list") << "old list";
    {
        DurableFileBatch batch(directory.path());
        ASSERT_TRUE(batch.write("list", "new list"));
        ASSERT_TRUE(batch.write("other", "other"));
    }
    EXPECT_EQ(names(directory.path()), std::set<std::string>{"list"});
    EXPECT_EQ(contents(directory.path() / "list"), "old list");

    // A folder that is gone fails the batch at its first file.
    DurableFileBatch gone(directory.path() / "missing");
    EXPECT_FALSE(gone.write("list", "x"));
}

}  // namespace
}  // namespace pp
