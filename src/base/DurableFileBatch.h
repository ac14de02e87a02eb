#pragma once

// Replaces several files of one folder so that they survive a crash, with one flush of the folder
// for all of them: each new content goes to a hidden temporary file beside its target; `commit`
// then flushes every temporary file, renames them into place and flushes the folder once. A file
// is therefore always either its old or its new content, and after `commit` every new content is
// on the disk. Flushing one file after another, each with its own folder flush, cost several times
// as much.
//
// Threads: one batch belongs to one thread at a time.

#include "base/FileDescriptor.h"
#include "base/Result.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pp {

class DurableFileBatch {
public:
    // Writes a file's data to the disk; true when it got there. `fdatasync` unless the batch is
    // given another (a test counts the flushes, or makes one fail).
    using FlushFile = std::function<bool(int descriptor)>;

    explicit DurableFileBatch(std::filesystem::path directory, FlushFile flushFile = {});
    // Removes the temporary files of a batch that was not committed.
    ~DurableFileBatch();
    DurableFileBatch(const DurableFileBatch&) = delete;
    DurableFileBatch& operator=(const DurableFileBatch&) = delete;

    // The file `name` of the folder will hold `bytes`.
    Result<void, std::string> write(const std::string& name, std::string_view bytes);
    // The file `name` will be the existing file `source`: moved beside it when both share a file
    // system, copied otherwise. `source` is gone once this succeeds. Where a flush of `source` was
    // started elsewhere, `flushedElsewhere` waits for it and tells whether it succeeded; `commit`
    // then asks it instead of flushing the moved file a second time (a copy is always flushed).
    Result<void, std::string> adopt(const std::string& name, const std::filesystem::path& source,
                                    std::function<bool()> flushedElsewhere = {});
    // Before the new files are put in place, the file `from` (when it exists) is renamed to `to`,
    // replacing it.
    void renameFirst(const std::string& from, const std::string& to);

    // Flushes, renames and flushes the folder. On failure the files renamed so far stay renamed.
    Result<void, std::string> commit();

    // The files that the renames replaced, still open: their space is freed when the last
    // descriptor closes, which for a file of some megabytes can take longer than the rest of the
    // commit. A caller that answers first closes them afterwards; otherwise the batch closes them
    // when it goes.
    std::vector<FileDescriptor> takeReplacedFiles() { return std::exchange(m_replaced, {}); }

private:
    struct Pending {
        std::string name;
        std::filesystem::path temporary;
        int descriptor = -1;
        std::function<bool()> flushedElsewhere = {};
    };

    Result<Pending, std::string> createTemporary(const std::string& name);
    void discard();
    // Keeps the file at `target` open, if there is one, before a rename replaces it.
    void holdReplaced(const std::filesystem::path& target);

    std::filesystem::path m_directory;
    FlushFile m_flushFile;
    std::vector<Pending> m_pending;
    std::vector<std::pair<std::string, std::string>> m_renamesFirst;
    std::vector<FileDescriptor> m_replaced;
};

}  // namespace pp
