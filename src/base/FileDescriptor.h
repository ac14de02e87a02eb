#pragma once

// An owned file descriptor, and opening a file so that a check concerns the file that is then
// read: the file is opened first and judged by where its descriptor really points, so swapping a
// directory for a symbolic link between a check and the open cannot hand out another file.
//
// Threads: any.

#include "base/Result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

namespace pp {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : m_descriptor(descriptor) {}
    FileDescriptor(FileDescriptor&& other) noexcept : m_descriptor(std::exchange(other.m_descriptor, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            m_descriptor = std::exchange(other.m_descriptor, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return m_descriptor; }
    bool valid() const { return m_descriptor >= 0; }
    int release() { return std::exchange(m_descriptor, -1); }
    void reset() {
        if (m_descriptor >= 0) ::close(m_descriptor);
        m_descriptor = -1;
    }

private:
    int m_descriptor = -1;
};

// A regular file opened for reading, with the absolute path its descriptor refers to (symbolic
// links and ".." resolved by the kernel) and its size.
struct CheckedFile {
    FileDescriptor descriptor;
    std::filesystem::path realPath;
    std::uint64_t size = 0;
};

// Opens `path` read-only; none when it cannot be opened or is no regular file. Never waits for
// the writer of a named pipe.
std::optional<CheckedFile> openCheckedFile(const std::filesystem::path& path);

// Opens `relativePath` below the directory `directory` in one step (openat2 with RESOLVE_BENEATH):
// the kernel refuses every resolution that would leave the directory ("..", links out of it, and
// any absolute link) with EXDEV, and the magic links of /proc. Fails with errno (ENOSYS on
// kernels before 5.6).
Result<FileDescriptor, int> openBeneath(int directory, const char* relativePath, int flags);

// The absolute path an open descriptor refers to; none when the kernel cannot tell (the file was
// removed, or it lies outside this process's view).
std::optional<std::filesystem::path> realPathOfDescriptor(int descriptor);

// All bytes from the current position of a descriptor to its end; none on a read error.
std::optional<std::string> readAll(int descriptor);

// Raises this process's soft limit of open descriptors to its hard limit, so that many
// connections and open files cannot run it out early. Returns the soft limit now in force.
std::uint64_t raiseDescriptorLimit();

}  // namespace pp
