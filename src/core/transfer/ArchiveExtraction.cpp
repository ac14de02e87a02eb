#include "core/transfer/ArchiveExtraction.h"

namespace pp {

// The extraction itself belongs to the zip module (pp::zip::extractAll), which checks every
// entry name against the target directory. Until it is linked in, unpacking reports a failure
// instead of guessing.
Result<void, std::string> extractArchive(const std::filesystem::path&, const std::filesystem::path&,
                                         const ArchiveEntryProgress&) {
    return fail(std::string("zip extraction is not available in this build"));
}

bool archiveExtractionAvailable() {
    return false;
}

}  // namespace pp
