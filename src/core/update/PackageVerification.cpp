#include "core/update/PackageVerification.h"

#include "base/Log.h"
#include "base/Try.h"

namespace pp {

Result<UpdatedBundleStorage::PackageDigests, std::string> verifyPackage(
    const std::filesystem::path& archive, const std::vector<FileMapEntry>& expectedFiles) {
    UpdatedBundleStorage::PackageDigests expected;
    for (const auto& entry : expectedFiles) {
        // A listed file the install would skip (hidden, a resource fork) is not asked of the
        // package either: neither side ever reads it.
        const auto key = UpdatedBundleStorage::installKey(entry.path);
        if (!key) {
            log::warning("The file map lists {}, which is never installed", entry.path);
            continue;
        }
        auto digest = md5Digest(entry.md5);
        if (!digest) return fail("the file map's MD5 of " + entry.path + " is no MD5: " + entry.md5);
        auto [position, added] = expected.emplace(*key, *digest);
        if (!added && position->second != *digest) {
            return fail("the missing list names " + *key + " twice with different digests");
        }
    }
    // The same reading as the install's, with its limits except the free space (nothing is
    // written here): a package this accepts is one the install reads byte for byte the same.
    zip::Limits limits;
    limits.maxEntryBytes = UpdatedBundleStorage::kMaxFileBytes;
    PP_TRY(UpdatedBundleStorage::readPackage(
        archive, expected, limits, [](const UpdatedBundleStorage::PackageFile&, const zip::ContentReader& read) {
            return read([](std::string_view) -> Result<void, std::string> { return {}; });
        }));
    return expected;
}

}  // namespace pp
