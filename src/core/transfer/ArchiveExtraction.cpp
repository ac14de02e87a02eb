#include "core/transfer/ArchiveExtraction.h"

#include "base/Try.h"
#include "core/zip/Zip.h"

namespace pp {

// The zip module checks every entry name against the target directory: absolute names, ".."
// components and symbolic links never leave it.
Result<void, std::string> extractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                         const ArchiveEntryProgress& progress) {
    auto reportProgress = [&progress](size_t done, size_t total) {
        if (progress) progress(done, total);
    };
    PP_TRY(zip::extractAll(archive, destination, reportProgress));
    return {};
}

bool archiveExtractionAvailable() {
    return true;
}

}  // namespace pp
