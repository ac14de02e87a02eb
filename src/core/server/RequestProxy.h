#pragma once

// The local web server. Listens on 127.0.0.1 only, on the remembered port "VQProxyPort" when it
// can; serves the web app's shell files under "_webapp" from the bundle, local files under
// "_file" (only from allowed roots), and routes every other first path component to a registered
// callback.
//
// Every request must carry the Host header of this server and the per-run session cookie (the
// container puts it into the web view's cookie store before the start page loads). With
// debugging enabled, requests whose Origin is the fixed cross-origin origin pass too.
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
        DeviceStorageManager* settings = nullptr;  // "VQProxyPort", "VQEnableDebugging"
        std::filesystem::path webappDirectory;     // served under "_webapp"
        FileAccessPolicy fileAccess;               // "_file"; none serves nothing
        // Request bodies too large for memory wait here, in unnamed files; empty: the system's.
        std::filesystem::path temporaryDirectory;
        // Called before each start (clears the web view's caches) and after a failed start on the
        // remembered port (removes all website data). Main thread.
        std::function<void()> cleanWebviewCache;
        std::function<void()> cleanUp;
        int ioThreads = 2;
        // Silent, slow and idle connections are closed after these times; connections beyond
        // the cap are closed as soon as they are accepted, before anything of them is read.
        std::chrono::milliseconds headerTimeout{10000};
        std::chrono::milliseconds idleTimeout{30000};
        std::size_t maxConnections = 512;
    };

    explicit RequestProxy(Options options);
    ~RequestProxy();
    RequestProxy(const RequestProxy&) = delete;
    RequestProxy& operator=(const RequestProxy&) = delete;

    // Starts on the remembered port, or on a free one when that fails (then it is remembered).
    Result<void, std::string> start();
    void stop();

    int port() const;
    // "http://127.0.0.1:<port>"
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
