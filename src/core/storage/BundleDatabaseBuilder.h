#pragma once

// Builds a web application database ("bundle.db") from a directory of web application files, in
// the format the database storages read: one row per file (JSON files compressed), one row per
// directory, the metadata row, and the file map row "ovk-filemap.json" that the update manager
// compares with the server's map:
//   {"ts": <stamp>, "files": [{"path": "js/app.js", "md5": "<hex>", "ts": <mtime>, "size": <bytes>}, ...]}
// with paths relative to the directory (no leading "/"), lower-case hexadecimal MD5 digests of
// the file bytes, modification times in seconds since 1970, and the files' sizes before
// compression, sorted by path. Hidden files and directories (names starting with ".") are left
// out.
//
// Threads: any thread; the output file is written by this call only.

#include "base/Result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pp {

inline constexpr const char* kFileMapName = "ovk-filemap.json";

struct BundleDatabaseOptions {
    std::filesystem::path schemaScript;
    // The file map's "ts"; the newest file's modification time when absent.
    std::optional<int64_t> timestamp;
};

struct BundleDatabaseSummary {
    size_t files = 0;
    size_t directories = 0;
    uint64_t bytes = 0;
};

// Writes the database to a temporary file next to `output` and renames it into place, so a
// failure never leaves a half-written database behind.
Result<BundleDatabaseSummary, std::string> makeBundleDatabase(const std::filesystem::path& webappDirectory,
                                                              const std::filesystem::path& output,
                                                              const BundleDatabaseOptions& options);

}  // namespace pp
