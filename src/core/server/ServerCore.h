#pragma once

// What the local web server's connections share with the RequestProxy that owns them: the I/O
// context, the routing table, the session cookie and the facts fixed at start. Connections hold it
// by shared_ptr, so a connection that waits for a late callback answer never outlives the I/O
// context it was made on.
//
// Threads: the routing table and the connection list are guarded; the facts set at start
// (webappRoot, expectedHost) are written only while no I/O thread runs. The connection list's
// choice of a connection to close reads each connection's own atomic state (ServerCore.cpp).

#include "core/server/FileSliceBody.h"
#include "core/server/RequestBody.h"
#include "core/server/RequestProxy.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pp {
class DeviceStorageManager;
}

namespace pp::server {

class HttpConnection;

struct RouteEntry {
    RouteCallback callback;
    CallbackThread thread = CallbackThread::main;
    // The largest body the route takes; 0: the route takes none, and a body is never read.
    std::uint64_t bodyLimit = 0;
};

// How long a connection may take and how many may be open at once.
struct ConnectionLimits {
    // From the connection's start (or the end of the last answer) to a complete request header.
    std::chrono::milliseconds headerTimeout{10000};
    // A kept-alive connection waiting for its next request.
    std::chrono::milliseconds idleTimeout{30000};
    // Reading the body of a request that takes one.
    std::chrono::milliseconds bodyTimeout{120000};
    std::size_t maxConnections = 512;
};

class ServerCore {
public:
    ServerCore(std::string cookieName, std::string cookieValue, DeviceStorageManager* settings)
        : sessionCookieName(std::move(cookieName)), sessionCookieValue(std::move(cookieValue)), settings(settings) {}

    // One I/O context per I/O thread: a connection lives on one of them and needs no locking of
    // its own. The first one also accepts.
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    const std::string sessionCookieName;
    const std::string sessionCookieValue;
    DeviceStorageManager* const settings;

    // Canonical directory served under "_webapp"; empty when there is none.
    std::filesystem::path webappRoot;
    FileDescriptor webappRootDescriptor;
    // Request bodies held in memory, across all connections, stay within this budget; the others
    // wait in unnamed files in `bodyDirectory` (the system's temporary directory when empty).
    std::shared_ptr<RequestBodyBudget> bodyBudget = std::make_shared<RequestBodyBudget>(8 * 1024 * 1024);
    std::filesystem::path bodyDirectory;
    // "<loopback address>:<port>", the only Host header accepted, and the server's own origin
    // "http://<loopback address>:<port>", the only Origin accepted (besides the debugging one).
    std::string expectedHost;
    std::string ownOrigin;
    ConnectionLimits limits;

    void registerRoute(const std::string& component, RouteEntry entry) {
        std::unique_lock lock(m_routesMutex);
        m_routes[component] = std::make_shared<const RouteEntry>(std::move(entry));
    }

    std::shared_ptr<const RouteEntry> findRoute(std::string_view component) const {
        std::shared_lock lock(m_routesMutex);
        auto it = m_routes.find(component);
        return it == m_routes.end() ? nullptr : it->second;
    }

    bool isRunning() const { return m_running.load(std::memory_order_acquire); }

    void setRunning(bool running) {
        std::lock_guard lock(m_runMutex);
        m_running.store(running, std::memory_order_release);
    }

    // Hands work to a connection's I/O context, unless the server has stopped: then the work is dropped
    // here instead of waiting in an I/O context that nobody runs any more.
    template <class Executor, class Handler>
    bool postIfRunning(const Executor& executor, Handler&& handler) {
        std::lock_guard lock(m_runMutex);
        if (!m_running.load(std::memory_order_relaxed)) return false;
        boost::asio::post(executor, std::forward<Handler>(handler));
        return true;
    }

    void track(const std::shared_ptr<HttpConnection>& connection) {
        std::lock_guard lock(m_connectionsMutex);
        m_connections[connection.get()] = connection;
    }

    // `closingForRoom`: the connection was picked by claimConnectionToClose() and is still counted
    // among those being closed.
    void untrack(HttpConnection* connection, bool closingForRoom) {
        std::lock_guard lock(m_connectionsMutex);
        m_connections.erase(connection);
        if (closingForRoom) --m_closingForRoom;
    }

    std::size_t connectionCount() const {
        std::lock_guard lock(m_connectionsMutex);
        return m_connections.size();
    }

    // The connections that count against the cap: all, less those already being closed to make
    // room for new ones.
    std::size_t countedConnections() const {
        std::lock_guard lock(m_connectionsMutex);
        return m_connections.size() - m_closingForRoom;
    }

    // Whether a connection waits for a request header and could be closed for a new one.
    bool hasConnectionToClose() const;
    // Picks the connection to close for a new one: of those waiting for a request header, one that
    // never sent a request before one kept alive after its answers, and of these the one that has
    // waited longest. It counts as closing (no longer against the cap) until it is gone or
    // closingForRoomEnded(). Null when every connection is busy with a request.
    std::shared_ptr<HttpConnection> claimConnectionToClose();
    void closingForRoomEnded() {
        std::lock_guard lock(m_connectionsMutex);
        --m_closingForRoom;
    }

    std::vector<std::shared_ptr<HttpConnection>> liveConnections() const {
        std::lock_guard lock(m_connectionsMutex);
        std::vector<std::shared_ptr<HttpConnection>> connections;
        for (const auto& [pointer, weak] : m_connections) {
            if (auto connection = weak.lock()) connections.push_back(std::move(connection));
        }
        return connections;
    }

private:
    mutable std::shared_mutex m_routesMutex;
    std::map<std::string, std::shared_ptr<const RouteEntry>, std::less<>> m_routes;

    std::mutex m_runMutex;
    std::atomic<bool> m_running{false};

    // The waiting connection first in line to be closed for a new one; null when there is none.
    // Called with m_connectionsMutex held.
    const std::weak_ptr<HttpConnection>* firstToClose() const;

    mutable std::mutex m_connectionsMutex;
    std::unordered_map<HttpConnection*, std::weak_ptr<HttpConnection>> m_connections;
    std::size_t m_closingForRoom = 0;
};

}  // namespace pp::server
