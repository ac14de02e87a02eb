#pragma once

// A small blocking HTTP/1.1 client for tests against servers on 127.0.0.1. It sends request text
// exactly as given (so tests can send broken or hostile requests) and reads answers with Beast.
// Every read gives up after a few seconds, so a server that never answers fails the test instead
// of hanging it.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pp::test {

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [fieldName, value] : headers) {
            if (boost::beast::iequals(fieldName, boost::beast::string_view(name.data(), name.size()))) return value;
        }
        return std::nullopt;
    }
    std::size_t headerCount(std::string_view name) const {
        std::size_t count = 0;
        for (const auto& [fieldName, value] : headers) {
            if (boost::beast::iequals(fieldName, boost::beast::string_view(name.data(), name.size()))) ++count;
        }
        return count;
    }
};

// "GET /x HTTP/1.1\r\nHost: ...\r\n<lines>\r\n\r\n<body>"; a Content-Length line is not added.
inline std::string rawRequest(std::string_view method, std::string_view target, const std::vector<std::string>& lines,
                              std::string_view body = {}) {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const auto& line : lines) text += line + "\r\n";
    text += "\r\n";
    text += body;
    return text;
}

class HttpTestConnection {
public:
    explicit HttpTestConnection(int port, int timeoutSeconds = 5, const std::string& address = "127.0.0.1")
        : m_socket(m_io), m_stream{m_socket, timeoutSeconds * 1000} {
        boost::system::error_code error;
        m_socket.connect({boost::asio::ip::make_address_v4(address), static_cast<unsigned short>(port)}, error);
        m_connected = !error;
    }

    bool connected() const { return m_connected; }

    // Sends all bytes; false when the server closed the connection before taking them all.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t count = ::send(m_socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(count));
        }
        return true;
    }

    // One answer; none when the connection ended or timed out first. For the answer to a HEAD
    // request pass `headRequest`, so that no body is expected.
    std::optional<HttpReply> read(bool headRequest = false) {
        namespace http = boost::beast::http;
        http::response_parser<http::string_body> parser;
        // Not boost::none: Boost 1.81 compares a announced length against an empty limit as too large.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser.skip(headRequest);
        boost::system::error_code error;
        http::read(m_stream, m_buffer, parser, error);
        if (error) return std::nullopt;
        HttpReply reply;
        const auto& message = parser.get();
        reply.status = static_cast<int>(message.result_int());
        for (const auto& field : message) {
            reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        reply.body = message.body();
        return reply;
    }

    std::optional<HttpReply> exchange(std::string_view request, bool headRequest = false) {
        if (!send(request)) return std::nullopt;
        return read(headRequest);
    }

    // True when the server has closed its end (a read sees the end of the stream).
    bool closedByPeer() {
        char byte;
        boost::system::error_code error;
        if (m_buffer.size() > 0) return false;
        m_stream.read_some(boost::asio::buffer(&byte, 1), error);
        return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
    }

private:
    // Reads that give up when nothing arrives for a while. A receive time-out on the socket
    // itself does not do that: Asio's blocking read then waits for the socket without a limit.
    struct TimedReader {
        boost::asio::ip::tcp::socket& socket;
        int timeoutMilliseconds;

        template <class Buffers>
        std::size_t read_some(const Buffers& buffers, boost::system::error_code& error) {
            pollfd ready{socket.native_handle(), POLLIN, 0};
            const int count = ::poll(&ready, 1, timeoutMilliseconds);
            if (count <= 0) {
                error = count == 0 ? boost::asio::error::timed_out
                                   : boost::system::error_code(errno, boost::system::system_category());
                return 0;
            }
            return socket.read_some(buffers, error);
        }
        template <class Buffers>
        std::size_t read_some(const Buffers& buffers) {
            boost::system::error_code error;
            const std::size_t count = read_some(buffers, error);
            if (error) throw boost::system::system_error(error);
            return count;
        }
    };

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::socket m_socket;
    TimedReader m_stream;
    boost::beast::flat_buffer m_buffer;
    bool m_connected = false;
};

// One request on a fresh connection (to 127.0.0.1 unless another loopback address is named).
inline std::optional<HttpReply> httpExchange(int port, std::string_view request, bool headRequest = false,
                                             const std::string& address = "127.0.0.1") {
    HttpTestConnection connection(port, 5, address);
    if (!connection.connected()) return std::nullopt;
    return connection.exchange(request, headRequest);
}

}  // namespace pp::test
