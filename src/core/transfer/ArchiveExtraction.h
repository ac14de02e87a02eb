#pragma once

// The one seam between the file transfer and the zip library: unpacks an archive into a
// directory, entries never leaving it. Called on the file transfer's work queue.

#include "base/Result.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace pp {

// Called once per entry with the entry counter (1-based) and the number of entries.
using ArchiveEntryProgress = std::function<void(std::size_t entry, std::size_t count)>;

Result<void, std::string> extractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                         const ArchiveEntryProgress& progress);

// Whether this build can unpack archives.
bool archiveExtractionAvailable();

}  // namespace pp
