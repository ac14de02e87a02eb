#include "core/update/PackageVerification.h"

#include "base/GObjectPtr.h"
#include "core/storage/UpdatedBundleStorage.h"
#include "core/zip/Zip.h"

#include <unzip.h>

#include <glib.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <unordered_map>

namespace pp {
namespace {

using UnzipFile = CPtr<void, unzClose>;

// Unix file type bits of an entry made on a Unix system (zero otherwise).
unsigned unixMode(const unz_file_info64& info) {
    const unsigned madeBy = static_cast<unsigned>(info.version >> 8);
    return madeBy == 3 ? static_cast<unsigned>(info.external_fa >> 16) : 0;
}

}  // namespace

Result<std::set<std::string>, std::string> verifyPackage(const std::filesystem::path& archive,
                                                         const std::vector<FileMapEntry>& expectedFiles) {
    std::unordered_map<std::string, const FileMapEntry*> expected;
    for (const auto& entry : expectedFiles) {
        // A listed file the install would skip is not asked of the package either.
        const auto key = UpdatedBundleStorage::installKey(entry.path);
        if (!key) continue;
        auto [position, added] = expected.emplace(*key, &entry);
        if (!added && position->second->md5 != entry.md5) {
            return fail("the missing list names " + *key + " twice with different digests");
        }
    }

    UnzipFile file(unzOpen64(archive.c_str()));
    if (!file) return fail("the package " + archive.filename().string() + " is no zip archive");
    std::set<std::string> seen;
    std::vector<char> buffer(64 * 1024);
    for (int status = unzGoToFirstFile(file.get()); status != UNZ_END_OF_LIST_OF_FILE;
         status = unzGoToNextFile(file.get())) {
        if (status != UNZ_OK) return fail(std::string("the package's directory cannot be read"));
        unz_file_info64 info{};
        char nameBuffer[4096];
        if (unzGetCurrentFileInfo64(file.get(), &info, nameBuffer, sizeof nameBuffer, nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
            return fail(std::string("an entry of the package cannot be read"));
        }
        const std::string name(nameBuffer, strnlen(nameBuffer, sizeof nameBuffer));
        // The install skips such entries too, but a package that holds them was not made by the
        // update server.
        const std::string safeName = zip::safeEntryName(name);
        if (safeName.empty()) return fail("the package entry \"" + name + "\" leaves its directory");
        const unsigned mode = unixMode(info);
        if (S_ISLNK(mode)) return fail("the package entry " + name + " is a link");
        if (safeName.back() == '/' || S_ISDIR(mode)) continue;  // Directories come with their files.
        const auto key = UpdatedBundleStorage::installKey(safeName);
        if (!key) continue;
        auto wanted = expected.find(*key);
        if (wanted == expected.end()) continue;  // Not asked for, so not installed.
        if (!seen.insert(*key).second) return fail("the package holds " + *key + " twice");

        if (unzOpenCurrentFile(file.get()) != UNZ_OK) return fail("the package entry " + name + " cannot be opened");
        const GChecksumPtr checksum(g_checksum_new(G_CHECKSUM_MD5));
        int count = 0;
        while ((count = unzReadCurrentFile(file.get(), buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
            g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(buffer.data()),
                              static_cast<gssize>(count));
        }
        const bool intact = unzCloseCurrentFile(file.get()) == UNZ_OK && count == 0;
        guint8 digest[16];
        gsize digestLength = sizeof digest;
        g_checksum_get_digest(checksum.get(), digest, &digestLength);
        if (!intact) return fail("the package entry " + name + " is damaged");
        const std::string& md5 = wanted->second->md5;
        if (!md5Matches(md5, std::string_view(reinterpret_cast<const char*>(digest), digestLength))) {
            return fail("the package entry " + name + " does not match its MD5 " + md5);
        }
    }
    for (const auto& [key, entry] : expected) {
        if (!seen.count(key)) return fail("the package lacks " + entry->path);
    }
    return seen;
}

}  // namespace pp
