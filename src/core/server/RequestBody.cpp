/*
 * Implements request bodies held either as shared bytes in memory or as a shared open file, plus
 * an atomic byte budget that bounds the memory held across requests. A BodyReservation returns its
 * share when destroyed. reserved() ties that reservation to the bytes, so the share comes back
 * only with the last copy of the body. File bodies are read with pread at explicit offsets, so
 * readers never move a shared file position.
 */
#include "core/server/RequestBody.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace pp {

namespace {

// The buffer size writeTo uses for a file body: a 1 MiB body takes 16 reads of 64 KiB.
constexpr std::size_t kPieceSize = 64 * 1024;

Result<void, int> writeAll(int descriptor, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t count = ::write(descriptor, data, size);
        // write may accept fewer bytes than asked, so this loops. An interrupted call is retried;
        // any other error returns its errno, and the bytes already written stay written.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return fail(errno);
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return {};
}

}  // namespace

bool RequestBodyBudget::reserve(std::uint64_t size) {
    std::uint64_t used = m_used.load();
    do {
        // The test is written so the sum cannot wrap. With limit 100 and used 60, a request for 50
        // fails because 60 > 50. A failed exchange reloads used, and the test runs again on the
        // fresh value.
        if (size > m_limit || used > m_limit - size) return false;
    } while (!m_used.compare_exchange_weak(used, used + size));
    return true;
}

void RequestBodyBudget::release(std::uint64_t size) {
    m_used.fetch_sub(size);
}

BodyReservation& BodyReservation::operator=(BodyReservation&& other) noexcept {
    if (this != &other) {
        // This object's own share is released before it takes over the other's; otherwise that
        // share would never come back. The source keeps size 0, so its destructor releases
        // nothing.
        if (m_budget && m_size > 0) m_budget->release(m_size);
        m_budget = std::move(other.m_budget);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

BodyReservation::~BodyReservation() {
    if (m_budget && m_size > 0) m_budget->release(m_size);
}

RequestBody::RequestBody(std::string bytes)
    : m_bytes(std::make_shared<const std::string>(std::move(bytes))), m_size(m_bytes->size()) {}

RequestBody RequestBody::reserved(std::string bytes, BodyReservation reservation) {
    struct Held {
        std::string bytes;
        BodyReservation reservation;
    };
    auto held = std::make_shared<const Held>(Held{std::move(bytes), std::move(reservation)});
    RequestBody body;
    body.m_size = held->bytes.size();
    // Shares the owner of the reservation: the budget gets its share back with the last copy.
    body.m_bytes = std::shared_ptr<const std::string>(held, &held->bytes);
    return body;
}

RequestBody RequestBody::inFile(FileDescriptor file, std::uint64_t size) {
    RequestBody body;
    body.m_file = std::make_shared<const FileDescriptor>(std::move(file));
    body.m_size = size;
    return body;
}

std::string_view RequestBody::bytes() const {
    return m_bytes ? std::string_view(*m_bytes) : std::string_view();
}

Result<void, int> RequestBody::writeTo(int descriptor) const {
    if (!m_file) return writeAll(descriptor, bytes().data(), bytes().size());
    std::vector<char> piece(kPieceSize);
    for (std::uint64_t offset = 0; offset < m_size;) {
        // Each read asks for at most one piece and never past m_size. For a 100000-byte body, the
        // reads ask for 65536 and then 34464 bytes. After a short read the loop goes on from the
        // new offset.
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), m_size - offset));
        const ssize_t count = ::pread(m_file->get(), piece.data(), wanted, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return fail(errno);
        if (count == 0) return fail(EIO);  // the file is shorter than the body it holds
        if (auto written = writeAll(descriptor, piece.data(), static_cast<std::size_t>(count)); !written) {
            return written;
        }
        offset += static_cast<std::uint64_t>(count);
    }
    return {};
}

Result<FileDescriptor, int> RequestBody::openForReading() const {
    if (!m_file) return fail(EINVAL);
    // A new open file description has an offset of its own, which copies of the body do not share.
    const std::string path = "/proc/self/fd/" + std::to_string(m_file->get());
    FileDescriptor reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!reader.valid()) return fail(errno);
    return reader;
}

std::optional<std::string> RequestBody::readAll() const {
    if (!m_file) return std::string(bytes());
    std::string all;
    all.resize(static_cast<std::size_t>(m_size));
    for (std::size_t done = 0; done < all.size();) {
        const ssize_t count = ::pread(m_file->get(), all.data() + done, all.size() - done, static_cast<off_t>(done));
        if (count < 0 && errno == EINTR) continue;
        // A zero-length read before the end means the file is shorter than the recorded size. The
        // function then returns none rather than a partly filled string.
        if (count <= 0) return std::nullopt;
        done += static_cast<std::size_t>(count);
    }
    return all;
}

bool operator==(const RequestBody& body, std::string_view bytes) {
    if (body.size() != bytes.size()) return false;
    if (!body.isInFile()) return body.bytes() == bytes;
    auto all = body.readAll();
    return all && *all == bytes;
}

Result<FileDescriptor, int> createUnnamedFile(const std::filesystem::path& folder) {
    const std::filesystem::path directory = folder.empty() ? std::filesystem::path(g_get_tmp_dir()) : folder;
    FileDescriptor file(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file.valid()) return file;
    // Only these errors, which signal that O_TMPFILE is not supported, fall back to a named file.
    // Any other failure, such as a missing directory, is returned as it is.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(errno);
    // A file system without unnamed files: a private name, removed at once.
    std::string pattern = (directory / ".body-XXXXXX").string();
    file = FileDescriptor(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!file.valid()) return fail(errno);
    ::unlink(pattern.c_str());
    return file;
}

}  // namespace pp
