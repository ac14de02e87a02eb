#include "base/FileMove.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"

#include <glib.h>

namespace pp {

namespace fs = std::filesystem;

Result<void, std::string> moveItem(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (!error) return {};
    if (error != std::errc::cross_device_link) {
        return fail("cannot move " + from.string() + " to " + to.string() + ": " + error.message());
    }
    // Links are copied as links: a tree that came out of an archive must not pull in what its
    // links point to.
    GCharPtr uuid(g_uuid_string_random());
    const fs::path staging = to.parent_path() / ("." + to.filename().string() + ".moving-" + uuid.get());
    fs::copy(from, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    if (!error) fs::rename(staging, to, error);
    if (error) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return fail("cannot copy " + from.string() + " to " + to.string() + ": " + error.message());
    }
    // The item is in place; a source that cannot be removed completely is only left over.
    fs::remove_all(from, error);
    if (error)
        log::warning("Moved {} to {}, but the original could not be removed: {}", from.string(), to.string(),
                     error.message());
    return {};
}

}  // namespace pp
