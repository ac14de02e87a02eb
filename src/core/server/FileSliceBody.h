#pragma once

// A Beast body that sends one slice of an open file (the whole file or one byte range). Reads with
// pread into one buffer of at most 64 KiB, so a small file goes out together with the header in
// one write. Used on the server's I/O threads only.

#include "base/FileDescriptor.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace pp::server {

using pp::FileDescriptor;

// A regular file opened for reading with its size; none when it cannot be opened or is no
// regular file.
struct OpenedFile {
    FileDescriptor descriptor;
    std::uint64_t size = 0;
};

inline std::optional<OpenedFile> openRegularFile(const std::filesystem::path& path) {
    FileDescriptor descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor.valid()) return std::nullopt;
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return OpenedFile{std::move(descriptor), static_cast<std::uint64_t>(status.st_size)};
}

// Opens a file below a directory in one step; the kernel refuses every resolution ("..", symbolic
// links) that would leave the directory.
enum class BeneathResult { opened, missing, undecided };

inline BeneathResult openRegularFileBeneath(int directoryDescriptor, const char* relativePath,
                                            std::optional<OpenedFile>& file) {
    auto opened = openBeneath(directoryDescriptor, relativePath, O_RDONLY | O_CLOEXEC);
    if (!opened) {
        // EXDEV: the path leaves the directory or holds an absolute link, which may still point
        // inside; ENOSYS and the like: an older kernel. The caller decides these the slow way.
        const int code = opened.error();
        return code == ENOENT || code == ENOTDIR || code == ELOOP || code == EACCES ? BeneathResult::missing
                                                                                    : BeneathResult::undecided;
    }
    FileDescriptor owned = std::move(opened).value();
    struct stat status {};
    if (::fstat(owned.get(), &status) != 0 || !S_ISREG(status.st_mode)) return BeneathResult::missing;
    file = OpenedFile{std::move(owned), static_cast<std::uint64_t>(status.st_size)};
    return BeneathResult::opened;
}

struct FileSliceBody {
    struct value_type {
        FileDescriptor descriptor;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };

    static std::uint64_t size(const value_type& body) { return body.length; }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(boost::beast::http::header<isRequest, Fields>&, value_type& body) : m_body(body) {}

        void init(boost::beast::error_code& error) {
            error = {};
            m_capacity = static_cast<std::size_t>(std::min<std::uint64_t>(m_body.length, kBufferSize));
            if (m_capacity > 0) m_buffer = std::make_unique<char[]>(m_capacity);
        }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& error) {
            const std::uint64_t remaining = m_body.length - m_sent;
            if (remaining == 0) {
                error = {};
                return boost::none;
            }
            const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, m_capacity));
            ssize_t count;
            do {
                count = ::pread(m_body.descriptor.get(), m_buffer.get(), wanted,
                                static_cast<off_t>(m_body.offset + m_sent));
            } while (count < 0 && errno == EINTR);
            if (count < 0) {
                error = boost::beast::error_code(errno, boost::system::generic_category());
                return boost::none;
            }
            if (count == 0) {
                // The file shrank while it was being sent.
                error = boost::beast::http::error::short_read;
                return boost::none;
            }
            m_sent += static_cast<std::uint64_t>(count);
            error = {};
            return {{const_buffers_type(m_buffer.get(), static_cast<std::size_t>(count)), m_sent < m_body.length}};
        }

    private:
        static constexpr std::uint64_t kBufferSize = 64 * 1024;
        value_type& m_body;
        std::unique_ptr<char[]> m_buffer;
        std::size_t m_capacity = 0;
        std::uint64_t m_sent = 0;
    };
};

}  // namespace pp::server
