/*
 * Builds on raw POSIX calls: `write` and `adopt` each queue a Pending entry whose open descriptor
 * points at a hidden temporary file beside its target, starting writeback early. `commit` then
 * flushes every queued file, performs the `renameFirst` pairs in order, renames each temporary
 * file onto its target and flushes the folder once. Before each rename `holdReplaced` keeps the
 * old target open in `m_replaced` until the caller takes those descriptors or the batch goes.
 * Entries still queued when the batch is destroyed, because `commit` was never called or failed,
 * have their temporary files removed.
 */
#include "base/DurableFileBatch.h"
#include "base/Try.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pp {
namespace {

// Reads errno at the moment of the call, so nothing may run between the failing call and this one;
// `adopt` restores errno for that reason.
std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A write may take fewer bytes than asked, so it loops; EINTR retries, and a write of zero bytes
// counts as failure rather than looping forever.
bool writeAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Starts writing the file's pages to the disk without waiting, so that the flushes at the commit
// overlap instead of running one after the other.
void startWriteback(int descriptor) {
    (void)::sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
}

}  // namespace

DurableFileBatch::DurableFileBatch(std::filesystem::path directory, FlushFile flushFile)
    : m_directory(std::move(directory)), m_flushFile(std::move(flushFile)) {
    // By default fdatasync flushes the data and the metadata needed to read it back.
    if (!m_flushFile) m_flushFile = [](int descriptor) { return ::fdatasync(descriptor) == 0; };
}

DurableFileBatch::~DurableFileBatch() {
    discard();
}

void DurableFileBatch::discard() {
    for (auto& pending : m_pending) {
        // Descriptors already closed by `commit` hold -1 and are skipped, but their temporary
        // files are still unlinked.
        if (pending.descriptor >= 0) ::close(pending.descriptor);
        ::unlink(pending.temporary.c_str());
    }
    m_pending.clear();
}

Result<DurableFileBatch::Pending, std::string> DurableFileBatch::createTemporary(const std::string& name) {
    // Example: name "state.json" gives "<directory>/.state.json.XXXXXX"; mkostemp replaces the six
    // X's and creates the file exclusively. Being in the same folder keeps the later rename on one
    // file system.
    std::string pattern = (m_directory / ("." + name + ".XXXXXX")).string();
    const int descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (descriptor < 0) return fail(systemError("cannot create a temporary file for " + name));
    return Pending{name, pattern, descriptor};
}

Result<void, std::string> DurableFileBatch::write(const std::string& name, std::string_view bytes) {
    // The entry is queued before writing, so a failed write still leaves the temporary file for
    // `discard` to remove.
    m_pending.push_back(PP_TRY(createTemporary(name)));
    if (!writeAll(m_pending.back().descriptor, bytes)) return fail(systemError("cannot write " + name));
    startWriteback(m_pending.back().descriptor);
    return {};
}

Result<void, std::string> DurableFileBatch::adopt(const std::string& name, const std::filesystem::path& source,
                                                  std::function<bool()> flushedElsewhere) {
    std::string pattern = (m_directory / ("." + name + ".XXXXXX")).string();
    // A free temporary name beside the target, then the source renamed onto it.
    const int placeholder = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (placeholder < 0) return fail(systemError("cannot create a temporary file for " + name));
    ::close(placeholder);
    if (::rename(source.c_str(), pattern.c_str()) == 0) {
        // The moved file is reopened only so that `commit` can flush it; a read-only descriptor
        // suffices for that.
        const int descriptor = ::open(pattern.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            ::unlink(pattern.c_str());
            return fail(systemError("cannot open " + name));
        }
        // When a flush was started elsewhere, no second writeback is started here.
        if (!flushedElsewhere) startWriteback(descriptor);
        m_pending.push_back({name, pattern, descriptor, std::move(flushedElsewhere)});
        return {};
    }
    // Saved because the unlink below may overwrite errno.
    const int renameError = errno;
    ::unlink(pattern.c_str());
    // Only EXDEV, source and folder on different file systems, falls back to copying; any other
    // error reports the rename's own errno.
    if (renameError != EXDEV) {
        errno = renameError;
        return fail(systemError("cannot move " + source.string()));
    }
    // Another file system: copied.
    const int input = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) return fail(systemError("cannot open " + source.string()));
    auto pending = createTemporary(name);
    if (!pending) {
        ::close(input);
        return fail(pending.error());
    }
    // Queued before copying, so a partial copy is discarded with the batch.
    m_pending.push_back(std::move(pending).value());
    char buffer[1 << 16];
    for (;;) {
        const ssize_t count = ::read(input, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        // A read of zero bytes passes through `writeAll` as a no-op before the loop ends.
        if (count < 0 || !writeAll(m_pending.back().descriptor, std::string_view(buffer, static_cast<size_t>(count)))) {
            ::close(input);
            return fail(systemError("cannot copy " + source.string()));
        }
        if (count == 0) break;
    }
    ::close(input);
    startWriteback(m_pending.back().descriptor);
    ::unlink(source.c_str());
    return {};
}

void DurableFileBatch::holdReplaced(const std::filesystem::path& target) {
    // O_NOFOLLOW leaves a symbolic link at the target unopened, O_NONBLOCK keeps a FIFO from
    // blocking; when nothing opens, nothing is held.
    FileDescriptor file(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.valid()) m_replaced.push_back(std::move(file));
}

void DurableFileBatch::renameFirst(const std::string& from, const std::string& to) {
    m_renamesFirst.emplace_back(from, to);
}

Result<void, std::string> DurableFileBatch::commit() {
    for (auto& pending : m_pending) {
        // A `flushedElsewhere` that reports failure falls back to flushing the file here.
        const bool flushed =
            (pending.flushedElsewhere && pending.flushedElsewhere()) || m_flushFile(pending.descriptor);
        // Closed even when the flush failed, and marked -1 so `discard` does not close it again.
        const bool closed = ::close(pending.descriptor) == 0;
        pending.descriptor = -1;
        if (!flushed || !closed) return fail(systemError("cannot flush " + pending.name));
    }
    // Runs after all data is flushed and before any new file lands, in the order added; a missing
    // `from` (ENOENT) is skipped. Example: renameFirst("a", "a.old") then write("a") leaves the
    // old "a" as "a.old" beside the new "a".
    for (const auto& [from, to] : m_renamesFirst) {
        holdReplaced(m_directory / to);
        if (::rename((m_directory / from).c_str(), (m_directory / to).c_str()) != 0 && errno != ENOENT) {
            std::string what = "cannot rename " + from;
            what += " to ";
            what += to;
            return fail(systemError(what));
        }
    }
    // Each entry leaves the queue only after its rename succeeds, so on failure the earlier files
    // stay in place and the remaining temporary files are removed by `discard`.
    while (!m_pending.empty()) {
        const auto& pending = m_pending.front();
        holdReplaced(m_directory / pending.name);
        if (::rename(pending.temporary.c_str(), (m_directory / pending.name).c_str()) != 0) {
            return fail(systemError("cannot rename the new " + pending.name + " into place"));
        }
        m_pending.erase(m_pending.begin());
    }
    // One flush of the folder makes all the renames above durable at once.
    const int folder = ::open(m_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return fail(systemError("cannot open " + m_directory.string()));
    const bool flushed = ::fsync(folder) == 0;
    ::close(folder);
    if (!flushed) return fail(systemError("cannot flush " + m_directory.string()));
    return {};
}

}  // namespace pp
