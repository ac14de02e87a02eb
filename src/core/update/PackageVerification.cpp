#include "core/update/PackageVerification.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/Try.h"

#include <glib.h>

#include <algorithm>

namespace pp {

Result<UpdatedBundleStorage::PackageDigests, std::string> verifyPackage(
    const std::filesystem::path& archive, const std::vector<FileMapEntry>& expectedFiles) {
    UpdatedBundleStorage::PackageDigests expected;
    // Lower-case hexadecimal SHA-256 by storage key, where the map gives one.
    std::map<std::string, std::string> sha256s;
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
        if (!entry.sha256.empty()) {
            std::string hex(entry.sha256);
            std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return g_ascii_tolower(c); });
            if (hex.size() != 64 ||
                !std::all_of(hex.begin(), hex.end(), [](char c) { return g_ascii_xdigit_value(c) >= 0; })) {
                return fail("the file map's SHA-256 of " + entry.path + " is no SHA-256: " + entry.sha256);
            }
            auto [known, fresh] = sha256s.emplace(*key, hex);
            if (!fresh && known->second != hex) {
                return fail("the missing list names " + *key + " twice with different digests");
            }
        }
    }
    // The same reading as the install's, with its limits except the free space (nothing is
    // written here): a package this accepts is one the install reads byte for byte the same.
    zip::Limits limits;
    limits.maxEntryBytes = UpdatedBundleStorage::kMaxFileBytes;
    PP_TRY(UpdatedBundleStorage::readPackage(
        archive, expected, limits,
        [&sha256s](const UpdatedBundleStorage::PackageFile& file,
                   const zip::ContentReader& read) -> Result<void, std::string> {
            const auto wanted = sha256s.find(file.key);
            if (wanted == sha256s.end()) {
                return read([](std::string_view) -> Result<void, std::string> { return {}; });
            }
            const CPtr<GChecksum, g_checksum_free> checksum(g_checksum_new(G_CHECKSUM_SHA256));
            PP_TRY(read([&checksum](std::string_view chunk) -> Result<void, std::string> {
                g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(chunk.data()),
                                  static_cast<gssize>(chunk.size()));
                return {};
            }));
            if (wanted->second != g_checksum_get_string(checksum.get())) {
                return fail("the SHA-256 of " + file.key + " does not match the file map");
            }
            return {};
        }));
    return expected;
}

}  // namespace pp
