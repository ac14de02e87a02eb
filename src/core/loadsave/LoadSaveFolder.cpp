/*
 * Opens names below the load/save folder through a descriptor and copies items out of it. `open`
 * makes the folder if asked, opens it with O_PATH and records its real path. `openItem` lets the
 * kernel resolve a name beneath that descriptor and, on EXDEV, retries with the place a link
 * really names when that lies inside. `copyOut` walks files and folders through `openItem` with a
 * `Copy` that remembers the folders it is inside, so each item is checked as it is opened, and
 * each failure becomes a description naming the relative item.
 */
#include "core/loadsave/LoadSaveFolder.h"
#include "base/Try.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace pp {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int code) {
    return std::error_code(code, std::generic_category()).message();
}

// The part of `path` below `root`, joined with "/"; none when `path` is not below it.
std::optional<std::string> relativeBelow(const fs::path& path, const fs::path& root) {
    // Components are compared whole, so "/p/ab" is not below "/p/a". Example: path "/p/a/b.png"
    // and root "/p" give "a/b.png"; a path equal to the root gives ".".
    auto pathIt = path.begin();
    for (auto rootIt = root.begin(); rootIt != root.end(); ++rootIt, ++pathIt) {
        if (rootIt->empty()) continue;  // a trailing separator
        if (pathIt == path.end() || *pathIt != *rootIt) return std::nullopt;
    }
    std::string relative;
    for (; pathIt != path.end(); ++pathIt) {
        if (pathIt->empty()) continue;
        if (!relative.empty()) relative += '/';
        relative += pathIt->string();
    }
    return relative.empty() ? std::string(".") : relative;
}

Result<void, int> copyBytes(int from, int to) {
    // The kernel copies without our memory where it can; otherwise in pieces.
    for (;;) {
        // Both offsets are null, so the file positions advance and the read/write loop continues
        // where a partial copy_file_range stopped. Up to 1 GiB per call; EXDEV, EINVAL, ENOSYS and
        // EOPNOTSUPP switch to the loop, other errors fail.
        const ssize_t count = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (count == 0) return {};
        if (count > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(errno);
        break;
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t count = ::read(from, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return fail(errno);
        if (count == 0) return {};
        // write may take fewer bytes than asked; the rest of the piece is written before the next
        // read.
        for (ssize_t written = 0; written < count;) {
            const ssize_t step = ::write(to, buffer.data() + written, static_cast<size_t>(count - written));
            if (step < 0 && errno == EINTR) continue;
            if (step < 0) return fail(errno);
            written += step;
        }
    }
}

struct Copy {
    const LoadSaveFolder& folder;
    // Folders being copied, by device and inode: a link back to one of them would never end.
    std::set<std::pair<dev_t, ino_t>> open;

    Result<void, std::string> item(const std::string& relative, const fs::path& destination) {
        // O_NONBLOCK keeps an open of a FIFO from waiting for a writer and O_NOCTTY keeps a
        // terminal from becoming the controlling one; fstat on the opened descriptor then decides
        // what is copied, so the kind checked is the kind read.
        auto opened = folder.openItem(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (!opened) {
            if (leavesFolder(opened.error())) return fail(relative + " leads outside the load/save folder");
            return fail("cannot open " + relative + ": " + errnoText(opened.error()));
        }
        const FileDescriptor& descriptor = opened.value();
        struct stat status {};
        if (::fstat(descriptor.get(), &status) != 0) return fail("cannot read " + relative + ": " + errnoText(errno));
        if (S_ISREG(status.st_mode)) return file(descriptor.get(), status, relative, destination);
        if (S_ISDIR(status.st_mode)) return directory(descriptor.get(), status, relative, destination);
        return fail(relative + " is no file or folder");
    }

    Result<void, std::string> file(int descriptor, const struct stat& status, const std::string& relative,
                                   const fs::path& destination) {
        const int flags = ::fcntl(descriptor, F_GETFL);
        // The non-blocking flag from the open is cleared before the bytes are read; when F_GETFL
        // fails the flags stay as they are.
        if (flags >= 0) ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
        // O_EXCL and O_NOFOLLOW refuse an existing destination, a link included; only the
        // permission bits of the source are kept, and the umask still applies.
        FileDescriptor target(
            ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, status.st_mode & 0777));
        if (!target.valid()) return fail("cannot create " + destination.string() + ": " + errnoText(errno));
        if (auto copied = copyBytes(descriptor, target.get()); !copied) {
            return fail("cannot copy " + relative + ": " + errnoText(copied.error()));
        }
        return {};
    }

    Result<void, std::string> directory(int descriptor, const struct stat& status, const std::string& relative,
                                        const fs::path& destination) {
        const auto identity = std::make_pair(status.st_dev, status.st_ino);
        // The set holds only the folders on the way down, each erased on return, so one folder
        // reached twice through links beside each other is copied twice, and only a link back to
        // an enclosing folder fails.
        if (!open.insert(identity).second) return fail(relative + " contains itself through a link");
        std::error_code error;
        if (!fs::create_directory(destination, error) || error) {
            return fail("cannot create " + destination.string() + ": " + error.message());
        }
        std::vector<std::string> names;
        // The listing gets a descriptor of its own: closedir closes it.
        DIR* listing = ::fdopendir(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
        if (!listing) return fail("cannot list " + relative + ": " + errnoText(errno));
        // readdir returns null both at the end and on failure; only errno, cleared here, tells
        // them apart.
        errno = 0;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        const int listingError = errno;
        ::closedir(listing);
        if (listingError != 0) return fail("cannot list " + relative + ": " + errnoText(listingError));
        // Names are gathered and the stream closed before recursing, and sorted so the copy goes
        // in a fixed order.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            // Children of the folder itself get bare names: "." and "a.png" give "a.png", while
            // "sub" and "a.png" give "sub/a.png".
            std::string child = relative == "." ? std::string() : relative + "/";
            child += name;
            PP_TRY(item(child, destination / name));
        }
        open.erase(identity);
        return {};
    }
};

}  // namespace

Result<LoadSaveFolder, int> LoadSaveFolder::open(const fs::path& folder, Creation creation) {
    if (creation == Creation::create) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) return fail(error.value());
    }
    FileDescriptor descriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor.valid()) return fail(errno);
    auto realPath = realPathOfDescriptor(descriptor.get());
    // A descriptor whose real path cannot be read is reported as ENOENT.
    if (!realPath) return fail(ENOENT);
    return LoadSaveFolder(std::move(descriptor), std::move(*realPath));
}

Result<FileDescriptor, int> LoadSaveFolder::openItem(const std::string& relative, int flags) const {
    auto opened = openBeneath(m_descriptor.get(), relative.c_str(), flags | O_CLOEXEC);
    if (opened || opened.error() != EXDEV) return opened;
    // An absolute link leaves the descriptor as far as the kernel is concerned, even where it
    // points back inside. Where the item really is decides: its place below the folder is opened
    // below the descriptor again, so a swap in between still cannot lead out.
    std::error_code error;
    // Example: for the folder "/p" and a link "a" to "/p/b/c.png", this gives "/p/b/c.png", so
    // "b/c.png" is opened beneath the descriptor; a target outside, or a result equal to
    // `relative`, leaves the first EXDEV.
    const fs::path real = fs::canonical(m_realPath / relative, error);
    if (error) return opened;
    const auto inside = relativeBelow(real, m_realPath);
    if (!inside || *inside == relative) return opened;
    return openBeneath(m_descriptor.get(), inside->c_str(), flags | O_CLOEXEC);
}

Result<void, std::string> LoadSaveFolder::copyOut(const std::string& relative, const fs::path& destination) const {
    Copy copy{*this, {}};
    return copy.item(relative, destination);
}

}  // namespace pp
