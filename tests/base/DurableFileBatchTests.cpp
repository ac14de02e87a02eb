/*
 * Exercises DurableFileBatch, which stages new contents for files in one folder and puts them in
 * place only at commit. The tests fill a folder with old files and queue writes, an adoption of an
 * existing file and a rename. They then check the folder before and after commit, after a failed
 * flush, and when the batch is dropped without a commit. FlushRecorder is passed as the batch's
 * flush function; it records the target each flush was for and can be made to fail. Replaced files
 * come back as open descriptors, so their old contents stay readable.
 */
#include "base/DurableFileBatch.h"
#include "base/FileDescriptor.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pp {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file reads as an empty string.
std::string contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The folder's direct entry names, sorted, so a test can assert that no staging file is left
// behind.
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

    // Counts calls to the flush-elsewhere callback given to adopt; the commit asks it exactly
    // once.
    int asked = 0;
    {
        DurableFileBatch batch(folder);
        // The rename runs first at commit, so the old map becomes previous before the adopted file
        // takes the name map.
        batch.renameFirst("map", "previous");
        ASSERT_TRUE(batch.adopt("map", directory.path() / "downloaded", [&] {
            ++asked;
            return true;
        }));
        ASSERT_TRUE(batch.write("list", "new list"));
        ASSERT_TRUE(batch.write("added", "added"));
        // Nothing is in place before the commit.
        EXPECT_EQ(contents(folder / "map"), "old map");
        // Adopt has already taken the downloaded file from its place, while the target still shows
        // its old content.
        EXPECT_FALSE(fs::exists(directory.path() / "downloaded"));
        ASSERT_TRUE(batch.commit());

        EXPECT_EQ(asked, 1);
        // Exactly the four expected names remain, with no staging files among them.
        EXPECT_EQ(names(folder), (std::set<std::string>{"added", "list", "map", "previous"}));
        EXPECT_EQ(contents(folder / "map"), "new map");
        EXPECT_EQ(contents(folder / "previous"), "old map");
        EXPECT_EQ(contents(folder / "list"), "new list");

        // The replaced files are still open, with their old contents, until the caller lets go.
        auto replaced = batch.takeReplacedFiles();
        std::multiset<std::string> old;
        // The old map is not among the replaced files because it lives on as previous. What was
        // replaced is the old list and the older content of previous.
        for (const auto& file : replaced) old.insert(readAll(file.get()).value_or("unreadable"));
        EXPECT_EQ(old, (std::multiset<std::string>{"old list", "older map"}));
        // A second take is empty: the batch hands out its replaced files only once.
        EXPECT_TRUE(batch.takeReplacedFiles().empty());
    }
}

// The flushes a batch does, by the name of the file each was for; a flush can be made to fail.
struct FlushRecorder {
    std::vector<std::string> flushed;
    bool fails = false;

    DurableFileBatch::FlushFile function() {
        return [this](int descriptor) {
            // Each new content waits in ".<name>.XXXXXX" beside its target.
            const auto path = realPathOfDescriptor(descriptor);
            const std::string file = path ? path->filename().string() : "?";
            // A staging name is the target's name with a leading dot and a seven-character suffix
            // of a dot and six characters. For .map.AB12CD, 11 characters, substr(1, 3) gives map.
            // Names of 8 characters or fewer are recorded whole.
            flushed.push_back(file.size() > 8 ? file.substr(1, file.size() - 8) : file);
            // With fails set, the && short-circuits, so no fdatasync runs and the flush reports
            // failure.
            return !fails && ::fdatasync(descriptor) == 0;
        };
    }
};

TEST(DurableFileBatch, CommitFlushesEveryNewFileNotFlushedElsewhere) {
    test::TemporaryDirectory directory;
    // A folder on another file system, when there is one: a file adopted from there is copied.
    const fs::path otherFileSystem = "/dev/shm";
    struct stat here {};
    struct stat there {};
    // Copying is tested only when /dev/shm can be read by stat and written to, and lies on a
    // different device from the temporary directory. Only then does adopt have to copy instead of
    // rename.
    const bool canCopy = ::stat(directory.path().c_str(), &here) == 0 && ::stat(otherFileSystem.c_str(), &there) == 0 &&
                         here.st_dev != there.st_dev && ::access(otherFileSystem.c_str(), W_OK) == 0;

    enum class Source { written, moved, copied };
    struct Case {
        const char* label;
        Source source;
        // What a flush started elsewhere answers, when there is one.
        std::optional<bool> flushedElsewhere;
        std::vector<std::string> flushedHere;
    };
    // The expected flushes follow from whether someone else already made the new contents durable.
    // A moved file whose flush elsewhere succeeded is not flushed again; a copy is always flushed
    // here.
    const std::vector<Case> cases = {
        {"written", Source::written, std::nullopt, {"map"}},
        {"moved, no flush elsewhere", Source::moved, std::nullopt, {"map"}},
        {"moved, flushed elsewhere", Source::moved, true, {}},
        // A flush elsewhere that failed is made good by flushing the file here.
        {"moved, the flush elsewhere failed", Source::moved, false, {"map"}},
        // A copy is a new file that nobody flushed yet.
        {"copied, flushed elsewhere", Source::copied, true, {"map"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        if (testCase.source == Source::copied && !canCopy) {
            std::printf("%s: no second file system to copy from, left out\n", testCase.label);
            continue;
        }
        const fs::path folder = directory.path() / "store";
        // The store folder is rebuilt for each case, so no case sees another's files.
        fs::remove_all(folder);
        fs::create_directory(folder);
        std::ofstream(folder / "map") << "old map";
        std::optional<test::TemporaryDirectory> copySource;
        // For a copy, the source sits in a scratch folder on /dev/shm that is removed at the end
        // of the iteration.
        if (testCase.source == Source::copied) copySource.emplace(otherFileSystem);
        const fs::path source = (copySource ? copySource->path() : directory.path()) / "downloaded";
        std::ofstream(source) << "new map";

        FlushRecorder recorder;
        int askedElsewhere = 0;
        DurableFileBatch batch(folder, recorder.function());
        if (testCase.source == Source::written) {
            ASSERT_TRUE(batch.write("map", "new map"));
        } else {
            std::function<bool()> elsewhere;
            // Without flushedElsewhere the callback stays empty, which adopt takes as no flush
            // started elsewhere.
            if (testCase.flushedElsewhere) {
                elsewhere = [&, answer = *testCase.flushedElsewhere] {
                    ++askedElsewhere;
                    return answer;
                };
            }
            ASSERT_TRUE(batch.adopt("map", source, elsewhere));
        }
        ASSERT_TRUE(batch.commit());
        EXPECT_EQ(recorder.flushed, testCase.flushedHere);
        // The callback is consulted only for a moved file. For a copy it is never asked, even when
        // one is given.
        const bool asksElsewhere = testCase.source == Source::moved && testCase.flushedElsewhere.has_value();
        EXPECT_EQ(askedElsewhere, asksElsewhere ? 1 : 0);
        EXPECT_EQ(contents(folder / "map"), "new map");
        // Adopt removes its source whether it moved or copied it. The written case never touched
        // the source, so it remains.
        EXPECT_EQ(fs::exists(source), testCase.source == Source::written);
    }
}

// A file that cannot be flushed fails the commit before anything is put in place.
TEST(DurableFileBatch, AFailedFlushLeavesEveryFileAsItWas) {
    test::TemporaryDirectory directory;
    std::ofstream(directory.path() / "map") << "old map";
    std::ofstream(directory.path() / "list") << "old list";
    FlushRecorder recorder;
    // Every flush fails, so the commit stops at the first file it flushes.
    recorder.fails = true;
    {
        DurableFileBatch batch(directory.path(), recorder.function());
        ASSERT_TRUE(batch.write("list", "new list"));
        ASSERT_TRUE(batch.write("map", "new map"));
        auto committed = batch.commit();
        ASSERT_FALSE(committed);
        // rfind at position 0 checks that the error text begins with cannot flush followed by the
        // first file's name.
        EXPECT_EQ(committed.error().rfind("cannot flush list", 0), 0u) << committed.error();
    }
    // Only list was flushed: the failure stopped the commit before map.
    EXPECT_EQ(recorder.flushed, std::vector<std::string>{"list"});
    // The batch is gone by now, and none of its staging files outlived it.
    EXPECT_EQ(names(directory.path()), (std::set<std::string>{"list", "map"}));
    EXPECT_EQ(contents(directory.path() / "map"), "old map");
    EXPECT_EQ(contents(directory.path() / "list"), "old list");
}

TEST(DurableFileBatch, BatchThatIsNotCommittedLeavesTheFolderAsItWas) {
    test::TemporaryDirectory directory;
    std::ofstream(directory.path() / "list") << "old list";
    {
        DurableFileBatch batch(directory.path());
        ASSERT_TRUE(batch.write("list", "new list"));
        ASSERT_TRUE(batch.write("other", "other"));
    }
    // Destroying the uncommitted batch removed both staged files and left the old list untouched.
    EXPECT_EQ(names(directory.path()), std::set<std::string>{"list"});
    EXPECT_EQ(contents(directory.path() / "list"), "old list");

    // A folder that is gone fails the batch at its first file.
    DurableFileBatch gone(directory.path() / "missing");
    // The write fails at once, since there is no folder in which to stage the new content.
    EXPECT_FALSE(gone.write("list", "x"));
}

}  // namespace
}  // namespace pp
