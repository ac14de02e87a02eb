#pragma once

// A plain HTTP/1.1 server on 127.0.0.1 that records each request line exactly as it came over the
// wire. The libsoup test server parses and normalises the target before a handler sees it
// ("%2b" becomes "%2B", "%7E" becomes "~"), so it cannot show what a client really sent.
//
// One connection at a time on a thread of its own; every request is answered 200 "ok" and the
// connection closed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pp::test {

class RawTargetServer {
public:
    struct Request {
        std::string method;
        // The request target as sent: path and query, escapes untouched.
        std::string target;
        std::string body;
    };

    RawTargetServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listener, 8), 0);
        EXPECT_EQ(::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~RawTargetServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

    std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(m_port) + target; }
    std::vector<Request> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    void run() {
        while (!m_stop) {
            pollfd waiting{m_listener, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            serve(connection);
            ::close(connection);
        }
    }

    // Reads up to the end of the headers and the body its Content-Length announces.
    void serve(int connection) {
        std::string received;
        char buffer[4096];
        size_t headerEnd = std::string::npos;
        size_t wanted = 0;
        while (!m_stop) {
            if (headerEnd == std::string::npos) {
                headerEnd = received.find("\r\n\r\n");
                if (headerEnd != std::string::npos)
                    wanted = headerEnd + 4 + contentLength(received.substr(0, headerEnd));
            }
            if (headerEnd != std::string::npos && received.size() >= wanted) break;
            pollfd waiting{connection, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0) return;
            received.append(buffer, static_cast<size_t>(count));
        }
        if (headerEnd == std::string::npos) return;
        const std::string requestLine = received.substr(0, received.find("\r\n"));
        const size_t firstBlank = requestLine.find(' ');
        const size_t secondBlank = requestLine.find(' ', firstBlank + 1);
        Request request;
        request.method = requestLine.substr(0, firstBlank);
        request.target = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
        request.body = received.substr(headerEnd + 4);
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(std::move(request));
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\nok";
        (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    static size_t contentLength(const std::string& headers) {
        std::string lower = headers;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t found = lower.find("\r\ncontent-length:");
        if (found == std::string::npos) return 0;
        return std::strtoul(lower.c_str() + found + 17, nullptr, 10);
    }

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::thread m_thread;
};

}  // namespace pp::test
