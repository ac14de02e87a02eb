#pragma once

// The local web server. Listens on one loopback address only (by default an address of its own
// in 127.0.0.0/8, chosen once per installation and remembered as "VQProxyHost", so that the page's
// origin and its cookies are kept apart from every other local service), on the remembered port
// "VQProxyPort" when it can; serves the web app's shell files under "_webapp" from the bundle, local files under
// "_file" (only from allowed roots), and routes every other first path component to a registered
// callback.
//
// Every request must carry the Host header of this server and the per-run session cookie (the
// container puts it into the web view's cookie store before the start page loads), and a request
// that names an Origin must name the server's own. With debugging enabled, requests whose Origin
// is the fixed cross-origin origin pass too, and only then do answers carry cross-origin headers.
//
// Threads: the server accepts and reads requests on its own I/O threads. Callbacks run on the
// main thread unless they were registered for the server threads. Register every callback before
// the page can ask for its component.

#include "base/Result.h"
#include "core/server/ResponseHandler.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pp {

class DeviceStorageManager;

// Which loopback address the server listens on: the shared 127.0.0.1, or an address of the
// installation's own (remembered in the settings).
enum class LoopbackAddress { shared, perInstallation };

// The installation's own loopback address: the remembered "VQProxyHost" when it is a usable
// address of 127.0.0.0/8 other than 127.0.0.1, else a new random one, remembered.
std::string installationLoopbackAddress(DeviceStorageManager& settings);

enum class CallbackThread { main, server };

// request, rest of the path after the component ("/js/app.js" for "/_data/js/app.js"), headers,
// handler.
using RouteCallback = std::function<void(const ServerRequest& request, const std::string& rest,
                                         const HttpHeaders& headers, std::shared_ptr<ResponseHandler> handler)>;

// Decides which absolute paths "_file" may hand out. Called on the server threads.
using FileAccessPolicy = std::function<bool(const std::filesystem::path& canonicalPath)>;

class RequestProxy {
public:
    struct Options {
        DeviceStorageManager* settings = nullptr;  // "VQProxyPort", "VQProxyHost", "VQEnableDebugging"
        // A per-installation address needs the settings; without them the shared one is used.
        LoopbackAddress address = LoopbackAddress::shared;
        // How long a remembered port that is taken is tried again before the server moves to
        // another port (and with it the page's origin): the last run may still be ending.
        std::chrono::milliseconds rememberedPortPatience{3000};
        std::filesystem::path webappDirectory;  // served under "_webapp"
        FileAccessPolicy fileAccess;            // "_file"; none serves nothing
        // Request bodies too large for memory wait here, in unnamed files; empty: the system's.
        std::filesystem::path temporaryDirectory;
        // Called before each start (clears the web view's caches) and after a failed start on the
        // remembered port (removes all website data). Main thread.
        std::function<void()> cleanWebviewCache;
        std::function<void()> cleanUp;
        int ioThreads = 2;
        // Silent, slow and idle connections are closed after these times. At the cap, a new
        // connection takes the place of the one that has waited longest for a request header;
        // while every connection is busy with a request, new ones wait in the kernel's queue.
        std::chrono::milliseconds headerTimeout{10000};
        std::chrono::milliseconds idleTimeout{30000};
        std::size_t maxConnections = 512;
    };

    explicit RequestProxy(Options options);
    ~RequestProxy();
    RequestProxy(const RequestProxy&) = delete;
    RequestProxy& operator=(const RequestProxy&) = delete;

    // Starts on the remembered port, or on a free one when that stays taken (then it is
    // remembered).
    Result<void, std::string> start();
    void stop();

    int port() const;
    // The loopback address it listens on, and "http://<address>:<port>".
    std::string host() const;
    std::string baseURL() const;

    // The session cookie's name and value; the page must send it with every request.
    const std::string& sessionCookieName() const { return m_sessionCookieName; }
    const std::string& sessionCookieValue() const { return m_sessionCookieValue; }

    // `bodyLimit`: the largest request body the route takes; with 0 (most routes) a body is
    // never read, and the callback gets the request without one.
    void registerCallback(const std::string& component, RouteCallback callback,
                          CallbackThread thread = CallbackThread::main, std::uint64_t bodyLimit = 0);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
    std::string m_sessionCookieName;
    std::string m_sessionCookieValue;
};

}  // namespace pp
