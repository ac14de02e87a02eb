#pragma once

// The load/save folder, reached through a descriptor of it. Every name below the folder is
// resolved by the kernel below that descriptor in one step (openat2 with RESOLVE_BENEATH): links
// that stay inside are followed, ".." and links that lead out are refused, whatever another
// program (a sync client, say) swaps in the meantime. Creating, renaming and removing then act on
// a descriptor of the resolved parent folder (mkdirat, renameat2, unlinkat), never on a path again.
//
// Relative names are the components joined with "/"; "." is the folder itself. A name that leaves
// the folder fails with EXDEV (or ELOOP for a link chain the kernel gives up on).
//
// Threads: any; one object is used by one thread at a time.

#include "base/FileDescriptor.h"
#include "base/Result.h"

#include <sys/types.h>

#include <cerrno>

#include <filesystem>
#include <string>

namespace pp {

class LoadSaveFolder {
public:
    // Opens the folder; with `create` it is made first, with its parents. Fails with errno.
    enum class Creation { existing, create };
    static Result<LoadSaveFolder, int> open(const std::filesystem::path& folder, Creation creation);

    // Opens `relative` below the folder with `flags` (O_CLOEXEC is added). A link that names a
    // place inside the folder by its absolute path is followed too.
    Result<FileDescriptor, int> openItem(const std::string& relative, int flags) const;

    // Copies the file or folder `relative` (recursively) to `destination`, which must not exist.
    // Links are followed only as far as they stay inside the folder: a link that leads out, a
    // folder that contains itself or an item that is no file or folder fails the copy with a
    // description.
    Result<void, std::string> copyOut(const std::string& relative, const std::filesystem::path& destination) const;

    int descriptor() const { return m_descriptor.get(); }

private:
    LoadSaveFolder(FileDescriptor descriptor, std::filesystem::path realPath)
        : m_descriptor(std::move(descriptor)), m_realPath(std::move(realPath)) {}

    FileDescriptor m_descriptor;
    // Where the descriptor points; absolute links are compared with it.
    std::filesystem::path m_realPath;
};

// True for the errors of a name that leaves the folder.
inline bool leavesFolder(int code) {
    return code == EXDEV || code == ELOOP;
}

}  // namespace pp
