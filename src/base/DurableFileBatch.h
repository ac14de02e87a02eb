#pragma once

// Replaces several files of one folder so that they survive a crash, with one flush of the folder
// for all of them: each new content goes to a hidden temporary file beside its target; `commit`
// then flushes every temporary file, renames them into place and flushes the folder once. A file
// is therefore always either its old or its new content, and after `commit` every new content is
// on the disk. Flushing one file after another, each with its own folder flush, cost several times
// as much.
//
// Threads: one batch belongs to one thread at a time.

#include "base/Result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pp {

class DurableFileBatch {
public:
    explicit DurableFileBatch(std::filesystem::path directory);
    // Removes the temporary files of a batch that was not committed.
    ~DurableFileBatch();
    DurableFileBatch(const DurableFileBatch&) = delete;
    DurableFileBatch& operator=(const DurableFileBatch&) = delete;

    // The file `name` of the folder will hold `bytes`.
    Result<void, std::string> write(const std::string& name, std::string_view bytes);
    // The file `name` will be the existing file `source`: moved beside it when both share a file
    // system, copied otherwise. `source` is gone once this succeeds.
    Result<void, std::string> adopt(const std::string& name, const std::filesystem::path& source);
    // Before the new files are put in place, the file `from` (when it exists) is renamed to `to`,
    // replacing it.
    void renameFirst(const std::string& from, const std::string& to);

    // Flushes, renames and flushes the folder. On failure the files renamed so far stay renamed.
    Result<void, std::string> commit();

private:
    struct Pending {
        std::string name;
        std::filesystem::path temporary;
        int descriptor = -1;
    };

    Result<Pending, std::string> createTemporary(const std::string& name);
    void discard();

    std::filesystem::path m_directory;
    std::vector<Pending> m_pending;
    std::vector<std::pair<std::string, std::string>> m_renamesFirst;
};

}  // namespace pp
