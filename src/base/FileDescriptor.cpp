/*
 * Opens files so that checks concern the file actually read: `openCheckedFile` opens first, judges
 * the type by the descriptor, restores blocking reads and asks `realPathOfDescriptor`, which reads
 * the kernel's "/proc/self/fd" link, where the file really is. `openBeneath` leaves path
 * confinement to openat2, `readAll` drains a descriptor, and `raiseDescriptorLimit` lifts the soft
 * limit to the hard one.
 */
#include "base/FileDescriptor.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <climits>
#include <string_view>

namespace pp {

std::optional<CheckedFile> openCheckedFile(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_NOCTTY keeps a terminal
    // device from becoming the controlling terminal.
    FileDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!descriptor.valid()) return std::nullopt;
    struct stat status {};
    // The type is checked on the open descriptor, not the path, so the file judged is the one that
    // will be read.
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    // Reads of a regular file never block; later readers expect ordinary blocking reads.
    const int flags = ::fcntl(descriptor.get(), F_GETFL);
    if (flags >= 0) ::fcntl(descriptor.get(), F_SETFL, flags & ~O_NONBLOCK);
    auto real = realPathOfDescriptor(descriptor.get());
    if (!real) return std::nullopt;
    return CheckedFile{std::move(descriptor), std::move(*real), static_cast<std::uint64_t>(status.st_size)};
}

Result<FileDescriptor, int> openBeneath(int directory, const char* relativePath, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long descriptor;
    do {
        descriptor = ::syscall(SYS_openat2, directory, relativePath, &how, sizeof(how));
    } while (descriptor < 0 && (errno == EINTR || errno == EAGAIN));
    if (descriptor < 0) return fail(errno);
    return FileDescriptor(static_cast<int>(descriptor));
}

std::optional<std::filesystem::path> realPathOfDescriptor(int descriptor) {
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    char target[PATH_MAX + 1];
    // readlink adds no terminating NUL, so `length` bounds the text; a target that is not
    // absolute, such as a pipe's or socket's, gives none.
    const ssize_t length = ::readlink(link.c_str(), target, PATH_MAX);
    if (length <= 0 || target[0] != '/') return std::nullopt;
    std::string text(target, static_cast<std::size_t>(length));
    // A removed file reads as "<path> (deleted)"; its path no longer says where it is.
    constexpr std::string_view kDeleted = " (deleted)";
    // A live file whose name really ends in " (deleted)" is kept: only a link count of zero marks
    // a removed one.
    if (text.size() > kDeleted.size() && text.compare(text.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        struct stat status {};
        if (::fstat(descriptor, &status) != 0 || status.st_nlink == 0) return std::nullopt;
    }
    return std::filesystem::path(std::move(text));
}

std::optional<std::string> readAll(int descriptor) {
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        // End of file returns what was read, so an empty file gives the empty text, distinct from
        // none.
        if (count == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

std::uint64_t raiseDescriptorLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // A failed setrlimit leaves `limit` as read, so the old soft limit is returned.
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // An unlimited soft limit is reported as UINT64_MAX.
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace pp
