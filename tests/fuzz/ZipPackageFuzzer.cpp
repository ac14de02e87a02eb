// Fuzzes the reading of update packages: the package check and the install read each input
// archive with the one package reader, and must agree. Either both refuse the archive, or the
// install succeeds and stores, for every file the check read, exactly the bytes whose MD5 the check
// took; an install told those digests must then succeed as well.

#include "base/GObjectPtr.h"
#include "core/storage/UpdatedBundleStorage.h"

#include <glib.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string md5Of(std::string_view bytes) {
    const pp::GChecksumPtr checksum(g_checksum_new(G_CHECKSUM_MD5));
    g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
    guint8 raw[16];
    gsize length = sizeof raw;
    g_checksum_get_digest(checksum.get(), raw, &length);
    return std::string(reinterpret_cast<const char*>(raw), length);
}

const fs::path& workDirectory() {
    static const fs::path directory = [] {
        std::string pattern = (fs::temp_directory_path() / "pp-zip-fuzz-XXXXXX").string();
        return fs::path(mkdtemp(pattern.data()));
    }();
    return directory;
}

// The schema script of the update database: given by the build, or found from this source file
// (which the compiler may name relative to the build directory).
const fs::path& schemaScript() {
    static const fs::path script = [] {
#ifdef PP_SCHEMA_SCRIPT
        return fs::path(PP_SCHEMA_SCRIPT);
#else
        return fs::absolute(fs::path(__FILE__).parent_path() / "../../src/core/storage/version1.sql");
#endif
    }();
    return script;
}

// A fresh update storage for one install.
std::shared_ptr<pp::UpdatedBundleStorage> freshStorage(const std::string& name) {
    const auto directory = workDirectory() / name;
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    auto storage = pp::UpdatedBundleStorage::open(directory, schemaScript());
    if (!storage) {
        std::fprintf(stderr, "cannot open an update storage: %s\n", storage.error().c_str());
        abort();
    }
    return storage.value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path package = workDirectory() / "package.zip";
    std::ofstream(package, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const auto limits = pp::UpdatedBundleStorage::packageLimits(workDirectory());

    // The check's view: every file it reads, with the digest of its bytes.
    pp::UpdatedBundleStorage::PackageDigests digests;
    std::map<std::string, size_t> sizes;
    auto checked = pp::UpdatedBundleStorage::readPackage(
        package, std::nullopt, limits,
        [&](const pp::UpdatedBundleStorage::PackageFile& file,
            const pp::zip::ContentReader& read) -> pp::Result<void, std::string> {
            std::string bytes;
            auto done = read([&](std::string_view chunk) -> pp::Result<void, std::string> {
                bytes.append(chunk);
                return {};
            });
            if (!done) return done;
            digests[file.key] = md5Of(bytes);
            sizes[file.key] = bytes.size();
            return {};
        });

    auto storage = freshStorage("unchecked");
    auto installed = storage->install(package, {}, "ovk-filemap.json", {}, "{}");
    if (checked.ok() != installed.ok()) {
        std::fprintf(stderr, "the check %s the package, the install %s it\n", checked ? "accepted" : "refused",
                     installed ? "installed" : "refused");
        abort();
    }
    if (!checked) return 0;
    for (const auto& [key, digest] : digests) {
        // Empty files are never stored.
        if (sizes[key] == 0) continue;
        auto stored = storage->contents(pp::StorageURL::forKey(key));
        if (!stored || md5Of(stored.value()) != digest) {
            std::fprintf(stderr, "%s: the install stored other bytes than the check read\n", key.c_str());
            abort();
        }
    }
    // With the digests, as the update installs: the check and the install refuse alike.
    auto checkedAgain = pp::UpdatedBundleStorage::readPackage(
        package, digests, limits,
        [](const pp::UpdatedBundleStorage::PackageFile&,
           const pp::zip::ContentReader&) -> pp::Result<void, std::string> { return {}; });
    auto checkedInstall = freshStorage("checked")->install(package, {}, "ovk-filemap.json", {}, "{}", digests);
    if (checkedAgain.ok() != checkedInstall.ok()) {
        std::fprintf(stderr, "with digests the check %s the package, the install %s it\n",
                     checkedAgain ? "accepted" : "refused", checkedInstall ? "installed" : "refused");
        abort();
    }
    return 0;
}
