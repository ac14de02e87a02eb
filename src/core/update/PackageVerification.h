#pragma once

// Checks an update package before anything of it is installed: it must hold exactly the files of
// the missing list, each a plain file whose MD5 matches its entry, under names that stay inside
// the web application (no absolute names, no "..", no links). Reads the archive; writes nothing.
//
// Threads: any thread.

#include "base/Result.h"
#include "core/update/FileMap.h"

#include <filesystem>
#include <string>
#include <vector>

namespace pp {

Result<void, std::string> verifyPackage(const std::filesystem::path& archive,
                                        const std::vector<FileMapEntry>& expectedFiles);

}  // namespace pp
