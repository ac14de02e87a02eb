#pragma once

// Writes project archives: a folder packed into a zip file whose first entry `mimetype` names the
// kind of archive (deflated), followed by every file of the folder, stored (level 0), in name
// order, depth first. Folders get no entries of their own; an empty folder is kept by an empty
// `.DS_Store` entry (deflated). Every name carries the UTF-8 flag; times and permissions come from
// the packed files.
//
// The archive is written to a temporary file beside the destination and renamed over it only when
// it is complete, so a failed pack leaves whatever was at the destination untouched. Files are
// streamed in chunks, never held whole.
//
// Threads: any; one call packs one folder synchronously.

#include "base/Result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace pp::project {

struct PackError {
    enum class Kind {
        // Listing or reading the folder, or writing the archive's entries, failed.
        fileSystem,
        // The archive could not be finished (its central directory or the file's last bytes).
        closing,
    };
    Kind kind = Kind::fileSystem;
    std::string description;
};

Result<void, PackError> packFolder(const std::filesystem::path& folder, const std::filesystem::path& destination,
                                   std::string_view mimeType);

}  // namespace pp::project
