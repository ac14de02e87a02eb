/*
 * Tests openCheckedFile, which opens a path only when it resolves to a regular file and reports
 * its real path and size. Also tests raiseDescriptorLimit, which lifts the soft limit on open
 * files.
 */
#include "base/FileDescriptor.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

namespace pp {
namespace {

namespace fs = std::filesystem;

TEST(FileDescriptor, OpenedFilesTellWhereTheyReallyAre) {
    test::TemporaryDirectory directory;
    // The temporary directory is made canonical so the expected real path matches even when that
    // directory is reached through a link.
    const fs::path root = fs::canonical(directory.path());
    std::ofstream(root / "a.txt") << "abc";
    fs::create_directory(root / "dir");
    fs::create_symlink(root / "a.txt", root / "dir" / "link.txt");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

    // The path goes through .. and a symbolic link, and realPath comes back with both resolved to
    // the link's target.
    auto file = openCheckedFile(root / "dir" / ".." / "dir" / "link.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->realPath, root / "a.txt");
    EXPECT_EQ(file->size, 3u);
    EXPECT_EQ(readAll(file->descriptor.get()), "abc");
    // Neither a directory nor a named pipe (which must not block) nor a missing file opens.
    EXPECT_FALSE(openCheckedFile(root / "dir"));
    EXPECT_FALSE(openCheckedFile(root / "pipe"));
    EXPECT_FALSE(openCheckedFile(root / "missing"));
}

TEST(FileDescriptor, SoftLimitIsRaisedToTheHardLimit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 128) GTEST_SKIP() << "hard limit too low to lower the soft one";
    rlimit lowered = limit;
    // The soft limit is lowered to 64 first so that raising it has a visible effect; the skip
    // above keeps the hard limit well above that.
    lowered.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const auto raised = raiseDescriptorLimit();
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    // The returned value is the new soft limit, with an unlimited one reported as UINT64_MAX.
    EXPECT_EQ(raised, limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur);
}

}  // namespace
}  // namespace pp
