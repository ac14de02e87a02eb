#pragma once

// Checks an update package before anything of it is installed. Names are compared as the storage
// keys the install writes (UpdatedBundleStorage::installKey) on both sides, so a map path
// "/js/app.js" and an entry "./js/app.js" name the same file. Every listed file must be in the
// package once, a plain file whose MD5 matches its entry. Entries the install skips (hidden files,
// "__MACOSX") and entries the map does not list are tolerated: they are not installed. Links,
// names that would leave the web application (absolute names, "..") and folder entries with
// content refuse the package. The package is read by the install's own reader
// (UpdatedBundleStorage::readPackage), which checks the digests again on the bytes it installs.
// Reads the archive; writes nothing.
//
// Threads: any thread.

#include "base/Result.h"
#include "core/storage/UpdatedBundleStorage.h"
#include "core/update/FileMap.h"

#include <filesystem>
#include <string>
#include <vector>

namespace pp {

// The files to install, by storage key, with the digests the install checks again.
Result<UpdatedBundleStorage::PackageDigests, std::string> verifyPackage(const std::filesystem::path& archive,
                                                                        const std::vector<FileMapEntry>& expectedFiles);

}  // namespace pp
