/*
 * Tests FileSystemStorage against real files in a temporary directory. Each test builds a storage
 * over a fresh root, calls its write, listing, lookup or response methods, and then checks the
 * result on disk through std::filesystem. Item paths are relative to the root, with or without a
 * leading slash, and one test checks that parent references never reach past that root. Failures
 * are checked by their FileStorageError kind and raw code, and log lines are read through
 * LogCapture.
 */
#include "core/storage/FileSystemStorage.h"

#include "StorageTestSupport.h"
#include "base/FileRead.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace pp {
namespace {

using test::LogCapture;
using test::TemporaryDirectory;
using ::testing::UnorderedElementsAre;

TEST(FileSystemStorage, RootsOfBothKinds) {
    TemporaryDirectory root;
    // create joins the given name under the root; the protected storage's folder gets a leading
    // dot, and it is made on disk.
    auto protectedStorage = FileSystemStorage::create("protectedFileStorage", Protection::isProtected, root.path());
    auto unprotectedStorage = FileSystemStorage::create("unprotectedFileStorage", Protection::unprotected, root.path());
    ASSERT_TRUE(protectedStorage.ok());
    ASSERT_TRUE(unprotectedStorage.ok());
    EXPECT_EQ(protectedStorage.value()->baseURL(), root.path() / ".protectedFileStorage");
    EXPECT_EQ(unprotectedStorage.value()->baseURL(), root.path() / "unprotectedFileStorage");
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / ".protectedFileStorage"));
    EXPECT_TRUE(protectedStorage.value()->isProtected());
    EXPECT_FALSE(unprotectedStorage.value()->isProtected());
    EXPECT_TRUE(unprotectedStorage.value()->canModifyFiles());
}

TEST(FileSystemStorage, ProtectionMismatchIsRefusedWithItsLogLine) {
    TemporaryDirectory root;
    FileSystemStorage storage(root.path(), Protection::unprotected);
    LogCapture log;
    // The storage is unprotected but the file asks for protection, so the call is refused before
    // any path is made.
    auto written = storage.createFile(std::string_view("x"), "deep/a.txt", Protection::isProtected);
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().is(FileStorageError::inputInvalid));
    EXPECT_EQ(rawValue(written.error().code), 11);
    EXPECT_TRUE(log.contains("E | You are trying to create a protected file in a unprotected storage."));
    // Nothing was written, not even the parent directory.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "deep"));
}

TEST(FileSystemStorage, WritesCopiesAndRemovals) {
    TemporaryDirectory root;
    FileSystemStorage storage(root.path(), Protection::isProtected);

    ASSERT_TRUE(storage.createFile(std::string_view("one"), "/a/b/c.txt", Protection::isProtected).ok());
    EXPECT_EQ(readFile(root.path() / "a/b/c.txt"), "one");
    // Writing again replaces the content.
    ASSERT_TRUE(storage.createFile(std::string_view("two"), "a/b/c.txt", Protection::isProtected).ok());
    EXPECT_EQ(readFile(root.path() / "a/b/c.txt"), "two");

    // A copy onto an existing file fails with fileIO and leaves the target.
    test::writeTextFile(root.path() / "source.txt", "copied");
    // The path overload copies the source file; unlike writing bytes, which replaced the content
    // above, it does not overwrite an existing target.
    auto copied = storage.createFile(root.path() / "source.txt", "a/b/c.txt", Protection::isProtected);
    ASSERT_FALSE(copied.ok());
    EXPECT_TRUE(copied.error().is(FileStorageError::fileIO));
    EXPECT_EQ(readFile(root.path() / "a/b/c.txt"), "two");
    ASSERT_TRUE(storage.createFile(root.path() / "source.txt", "x/copy.txt", Protection::isProtected).ok());
    EXPECT_EQ(readFile(root.path() / "x/copy.txt"), "copied");

    ASSERT_TRUE(storage.createDirectory("d/e", Protection::isProtected).ok());
    // Creating a directory that already exists still succeeds.
    ASSERT_TRUE(storage.createDirectory("d/e", Protection::isProtected).ok());
    EXPECT_TRUE(storage.directoryExists("d/e"));

    auto missing = storage.removeItem("nothing/here");
    ASSERT_FALSE(missing.ok());
    // A missing item gives raw code 100, unlike the inputInvalid code 11 of a refused write.
    EXPECT_EQ(rawValue(missing.error().code), 100);
    // Removing a directory takes its whole tree, here b and c.txt with it.
    ASSERT_TRUE(storage.removeItem("a").ok());
    EXPECT_FALSE(std::filesystem::exists(root.path() / "a"));
}

TEST(FileSystemStorage, ListingsAndExistence) {
    TemporaryDirectory root;
    FileSystemStorage storage(root.path(), Protection::unprotected);
    std::filesystem::create_directories(root.path() / "dir/a");
    test::writeTextFile(root.path() / "dir/b.json", "{}");
    test::writeTextFile(root.path() / "dir/.c", "hidden");
    // The link points at b.json. The expectations below show that fileNames lists hidden dot files
    // but neither the link nor the subdirectory a.
    std::filesystem::create_symlink(root.path() / "dir/b.json", root.path() / "dir/link");

    EXPECT_THAT(storage.fileNames("dir"), UnorderedElementsAre("b.json", ".c"));
    EXPECT_THAT(storage.directoryNames("/dir"), UnorderedElementsAre("a"));
    // A missing directory lists as empty rather than failing.
    EXPECT_TRUE(storage.fileNames("missing").empty());

    EXPECT_FALSE(storage.fileExists("dir/a"));
    EXPECT_TRUE(storage.directoryExists("dir/a"));
    // urlForItem resolves directories as well as files, and gives nullopt only for items that do
    // not exist.
    ASSERT_TRUE(storage.urlForItem("dir/a").has_value());
    EXPECT_EQ(storage.urlForItem("dir/a")->file, root.path() / "dir/a");
    EXPECT_TRUE(storage.fileExists("dir/b.json"));
    EXPECT_FALSE(storage.urlForItem("dir/none").has_value());
}

TEST(FileSystemStorage, ParentReferencesNeverLeaveTheRoot) {
    TemporaryDirectory outer;
    const auto root = outer.path() / "storage";
    std::filesystem::create_directories(root);
    test::writeTextFile(outer.path() / "secret.txt", "secret");
    // The root is a subfolder, so that a real file lies just outside it for the escapes below to
    // reach.
    FileSystemStorage storage(root, Protection::unprotected);

    EXPECT_FALSE(storage.urlForItem("../secret.txt").has_value());
    // The path starts inside the root, but it still resolves above it and is refused.
    EXPECT_FALSE(storage.fileExists("a/../../secret.txt"));
    EXPECT_TRUE(storage.fileNames("..").empty());
    // A write that would land outside is refused as inputInvalid rather than as fileIO.
    auto written = storage.createFile(std::string_view("x"), "../escaped.txt", Protection::unprotected);
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().is(FileStorageError::inputInvalid));
    EXPECT_FALSE(std::filesystem::exists(outer.path() / "escaped.txt"));
    EXPECT_FALSE(storage.removeItem("../secret.txt").ok());
    EXPECT_TRUE(std::filesystem::exists(outer.path() / "secret.txt"));
}

TEST(FileSystemStorage, ResponsesStreamFiles) {
    TemporaryDirectory root;
    FileSystemStorage storage(root.path(), Protection::unprotected);
    test::writeTextFile(root.path() / "css/app.css", "body{}");
    auto url = storage.urlForItem("css/app.css");
    ASSERT_TRUE(url.has_value());
    // A found file is answered with status 200, a content type taken from its .css extension, and
    // the file to stream, leaving the body empty.
    const ServerResponse found = storage.response(*url);
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.contentType, "text/css");
    ASSERT_TRUE(found.file.has_value());
    EXPECT_TRUE(found.body.empty());

    // A directory, and a file that vanished after it was located, answer 404.
    EXPECT_EQ(storage.response(*storage.urlForItem("css")).status, 404);
    std::filesystem::remove(root.path() / "css/app.css");
    // The URL was resolved before the removal, so response checks the file again when it answers.
    const ServerResponse vanished = storage.response(*url);
    EXPECT_EQ(vanished.status, 404);
    EXPECT_EQ(vanished.body, "File not found");
}

}  // namespace
}  // namespace pp
