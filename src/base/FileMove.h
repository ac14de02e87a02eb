#pragma once

// Moving files and folders between the container's directories, which need not share a file
// system: the private temporary directory may live on another one than Application Support.
//
// Threads: any thread.

#include "base/Result.h"

#include <filesystem>
#include <string>

namespace pp {

// Moves the file or folder `from` to `to`, which must not exist yet (its parent must). On one file
// system this is a single rename. Across file systems the item is copied beside `to` under a
// hidden temporary name, renamed into place and only then removed at `from`; when the copy fails,
// the partial copy is removed and `from` stays as it was. Either way `to` never holds a half-moved
// item, and nothing is left at `to` on failure.
Result<void, std::string> moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace pp
