#pragma once

// Checks an update package before anything of it is installed. Names are compared as the storage
// keys the install writes (UpdatedBundleStorage::installKey) on both sides, so a map path
// "/js/app.js" and an entry "./js/app.js" name the same file. Every listed file must be in the
// package once, a plain file whose MD5 matches its entry. Entries the install skips (hidden files,
// "__MACOSX") and entries the map does not list are tolerated: they are not installed. Names that
// would leave the web application (absolute names, "..") and links refuse the package. Reads the
// archive; writes nothing.
//
// Threads: any thread.

#include "base/Result.h"
#include "core/update/FileMap.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace pp {

// The storage keys of the listed files, which are exactly the files to install.
Result<std::set<std::string>, std::string> verifyPackage(const std::filesystem::path& archive,
                                                         const std::vector<FileMapEntry>& expectedFiles);

}  // namespace pp
