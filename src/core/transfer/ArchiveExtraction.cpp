#include "core/transfer/ArchiveExtraction.h"

#include "core/zip/Zip.h"

namespace pp {

// The zip module checks every entry name against the target directory: absolute names, ".."
// components and symbolic links never leave it.
Result<void, std::string> extractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                         const ArchiveEntryProgress& progress) {
    auto extracted = zip::extractAll(archive, destination, [&progress](size_t done, size_t total) {
        if (progress) progress(done, total);
    });
    if (!extracted) return fail(extracted.error());
    return {};
}

bool archiveExtractionAvailable() {
    return true;
}

}  // namespace pp
