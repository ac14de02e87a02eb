/*
 * Drives a running RequestProxy over real loopback sockets with raw HTTP text: port choice, Host,
 * session and Origin checks, static and policy-governed files, callback routing, connection caps
 * and time-outs, and stop and restart. The fixture builds a temporary webapp tree, a settings
 * store and a file-access policy that allows only paths under "allowed" and records every path it
 * is asked about. startProxy must run before any exchange, since the port and cookie come from the
 * started proxy. request() adds the Host line and session cookie so a request passes the checks;
 * tests that probe the checks build lines with rawRequest instead. Main-thread callbacks only
 * complete while exchangeWhilePumping runs the main queue.
 */
#include "core/server/RequestProxy.h"

#include "base/Settings.h"
#include "core/common/LocalURL.h"
#include "support/HttpTestClient.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <thread>

namespace pp {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::rawRequest;

// Creates the parent directories first, so nested paths such as js/app.js take one call; the
// stream is closed at the end of the statement.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Binding port 0 lets the kernel pick an unused port, which is released when the acceptor goes out
// of scope; it stays free only until something else binds it.
int freeLoopbackPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// What a server callback saw of its request.
struct Seen {
    ServerRequest request;
    // The path after the component name, as the callback received it.
    std::string rest;
    // Set from mainqueue::isMainThread() inside the callback.
    bool onMainThread = false;
};

class RequestProxyTest : public ::testing::Test {
protected:
    // Each test gets fresh settings in its own temporary directory, so no remembered port or host
    // carries over between tests. secret.txt lies outside both the webapp and the allowed root, so
    // finding "secret" in a body shows a leak.
    void SetUp() override {
        m_settings = std::make_unique<DeviceStorageManager>(m_temporary.path() / "settings.json");
        m_webapp = m_temporary.path() / "webapp";
        writeFile(m_webapp / "index.html", "<html>start</html>");
        writeFile(m_webapp / "js" / "app.js", "0123456789");
        writeFile(m_temporary.path() / "secret.txt", "secret");
        writeFile(m_temporary.path() / "allowed" / "photo.jpg", "JPEGDATA0123456789");
        fs::create_directories(m_temporary.path() / "allowed" / "folder");
    }

    RequestProxy::Options options() {
        RequestProxy::Options options;
        options.settings = m_settings.get();
        options.webappDirectory = m_webapp;
        // The counters show how often the proxy cleaned the webview cache and ran its clean-up:
        // once and never on a plain start, twice and once when a remembered port had to be
        // replaced.
        options.cleanWebviewCache = [this] { ++m_cacheCleanings; };
        options.cleanUp = [this] { ++m_cleanUps; };
        const fs::path allowedRoot = fs::canonical(m_temporary.path() / "allowed");
        // A prefix check on the canonical path plus a slash: "allowed/photo.jpg" passes, while
        // "allowed" itself or a sibling such as "allowedX" does not. It is called from server
        // threads, hence the lock around the recorded queries.
        options.fileAccess = [this, allowedRoot](const fs::path& canonicalPath) {
            std::lock_guard lock(m_mutex);
            m_policyQueries.push_back(canonicalPath);
            return canonicalPath.native().rfind(allowedRoot.native() + "/", 0) == 0;
        };
        return options;
    }

    void startProxy() { startProxy(options()); }
    void startProxy(RequestProxy::Options options) {
        m_proxy = std::make_unique<RequestProxy>(std::move(options));
        // start reports through a result with ok() and error(); ASSERT ends the test at once if
        // the proxy could not listen.
        auto started = m_proxy->start();
        ASSERT_TRUE(started.ok()) << started.error();
    }

    // The default shared address with the proxy's port, which the Host check expects unless the
    // per-installation address is chosen.
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(m_proxy->port()); }
    std::string cookie() const {
        // Another cookie comes before the session one, so every request built by request() also
        // checks that the session is found among several cookies.
        return "Cookie: other=1; " + m_proxy->sessionCookieName() + "=" + m_proxy->sessionCookieValue();
    }

    // A request that passes the Host and session checks.
    std::string request(std::string_view method, std::string_view target, std::vector<std::string> lines = {},
                        std::string_view body = {}) {
        // The Host and Cookie lines go ahead of any lines the caller passes.
        lines.insert(lines.begin(), {host(), cookie()});
        return rawRequest(method, target, lines, body);
    }

    HttpReply exchange(const std::string& text, bool headRequest = false) {
        // headRequest tells the client to expect no body after the header, although Content-Length
        // is present.
        auto reply = test::httpExchange(m_proxy->port(), text, headRequest);
        EXPECT_TRUE(reply.has_value()) << "no answer to " << text.substr(0, 80);
        // With no answer the expectation fails and an empty reply is returned, so the test goes on
        // without touching an empty optional.
        return reply.value_or(HttpReply{});
    }

    // For callbacks that run on the main thread: the request goes out from another thread while
    // this one runs the main loop.
    HttpReply exchangeWhilePumping(const std::string& text) {
        // The exchange runs on another thread because main-thread callbacks are dispatched through
        // the main queue, which only this thread drains; blocking on the exchange here would leave
        // the callback unrun.
        auto pending =
            std::async(std::launch::async, [this, text] { return test::httpExchange(m_proxy->port(), text); });
        // Pumps the main queue until the reply is ready, for at most ten seconds.
        mainqueue::runUntil([&] { return pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                            std::chrono::seconds(10));
        auto reply = pending.get();
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(HttpReply{});
    }

    // Registers a server-thread callback under "_probe" that records the request and answers "ok".
    void registerProbe(const std::string& component = "_probe", std::uint64_t bodyLimit = 256ull * 1024 * 1024) {
        // A server-thread callback whose body limit defaults to 256 MiB; tests pass 0 or 16 to
        // check how bodies are refused.
        m_proxy->registerCallback(
            component,
            [this](const ServerRequest& request, const std::string& rest, const HttpHeaders&,
                   std::shared_ptr<ResponseHandler> handler) {
                {
                    std::lock_guard lock(m_mutex);
                    // Copied under the lock, since callbacks can run on several server threads at
                    // once.
                    m_seen.push_back({request, rest, mainqueue::isMainThread()});
                }
                handler->respond(ServerResponse::text("ok"));
            },
            CallbackThread::server, bodyLimit);
    }

    Seen lastSeen() {
        std::lock_guard lock(m_mutex);
        EXPECT_FALSE(m_seen.empty());
        // An empty Seen comes back after the failed expectation if no callback ran.
        return m_seen.empty() ? Seen{} : m_seen.back();
    }

    test::TemporaryDirectory m_temporary;
    std::unique_ptr<DeviceStorageManager> m_settings;
    fs::path m_webapp;
    // Atomic because the proxy calls the cleaning hooks from whatever thread starts it or works
    // for it.
    std::atomic<int> m_cacheCleanings{0};
    std::atomic<int> m_cleanUps{0};
    std::mutex m_mutex;
    std::vector<fs::path> m_policyQueries;
    std::vector<Seen> m_seen;
    // Declared last so it is destroyed first, before the settings and directory it uses.
    std::unique_ptr<RequestProxy> m_proxy;
};

// Without debugging no answer lets another origin read it: neither the server's own answers nor
// what a callback copied from elsewhere carries cross-origin headers.
void expectNoCrossOriginGrant(const HttpReply& reply) {
    // headerCount rather than header, so that even one stray copy fails.
    EXPECT_EQ(reply.headerCount("Access-Control-Allow-Origin"), 0u);
    EXPECT_EQ(reply.headerCount("Access-Control-Allow-Credentials"), 0u);
}

// While debugging, the fixed developer origin may read every answer.
void expectDebugCrossOriginGrant(const HttpReply& reply) {
    EXPECT_EQ(reply.headerCount("Access-Control-Allow-Origin"), 1u);
    // Exactly one Allow-Origin header, naming the developer origin, together with credentials.
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin").value_or(""), "http://127.0.0.1:8080");
    EXPECT_EQ(reply.header("Access-Control-Allow-Credentials").value_or(""), "true");
}

// Port choice.

TEST_F(RequestProxyTest, StartsOnAFreePortAndRemembersIt) {
    startProxy();
    EXPECT_GT(m_proxy->port(), 0);
    // The chosen port is both stored under kProxyPort and published through localServerPort().
    EXPECT_EQ(m_settings->integerValue(settings::kProxyPort), m_proxy->port());
    EXPECT_EQ(localServerPort(), m_proxy->port());
    EXPECT_EQ(m_proxy->baseURL(), "http://127.0.0.1:" + std::to_string(m_proxy->port()));
    // A first start with no remembered port cleans the cache once and runs no clean-up.
    EXPECT_EQ(m_cacheCleanings.load(), 1);
    EXPECT_EQ(m_cleanUps.load(), 0);
}

TEST_F(RequestProxyTest, UsesTheRememberedPort) {
    // The port is very likely still free when the proxy binds it a moment later.
    const int port = freeLoopbackPort();
    m_settings->setInteger(settings::kProxyPort, port);
    startProxy();
    EXPECT_EQ(m_proxy->port(), port);
    EXPECT_EQ(m_cleanUps.load(), 0);
    EXPECT_EQ(exchange(request("GET", "/_webapp/index.html")).status, 200);
}

TEST_F(RequestProxyTest, TakenRememberedPortIsResetAndAFreePortIsStored) {
    boost::asio::io_context io;
    // The remembered port stays bound for the whole test, so the proxy can never take it.
    boost::asio::ip::tcp::acceptor other(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    const int taken = other.local_endpoint().port();
    m_settings->setInteger(settings::kProxyPort, taken);

    test::LogCapture log;
    auto patient = options();
    // Shortens how long the proxy waits for the remembered port to come free, so the fall-back
    // comes after 400 ms.
    patient.rememberedPortPatience = std::chrono::milliseconds(400);
    startProxy(std::move(patient));
    EXPECT_NE(m_proxy->port(), taken);
    EXPECT_GT(m_proxy->port(), 0);
    EXPECT_EQ(m_settings->integerValue(settings::kProxyPort), m_proxy->port());
    // Falling back to a new port runs the clean-up once and cleans the webview cache a second
    // time.
    EXPECT_EQ(m_cleanUps.load(), 1);
    EXPECT_EQ(m_cacheCleanings.load(), 2);
    // The failed bind is logged as an error before the fall-back.
    EXPECT_TRUE(log.contains("E | Could not start local webserver! "));
    EXPECT_EQ(exchange(request("GET", "/_webapp/index.html")).status, 200);
}

// A port that the last run still holds for a moment is waited for: moving to another port would
// change the page's origin and remove everything the page stored.
TEST_F(RequestProxyTest, ARememberedPortThatIsFreedSoonIsKept) {
    auto io = std::make_unique<boost::asio::io_context>();
    auto other = std::make_unique<boost::asio::ip::tcp::acceptor>(
        *io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    const int taken = other->local_endpoint().port();
    m_settings->setInteger(settings::kProxyPort, taken);
    // The port is released after 600 ms, while start is still waiting for it with its default
    // patience; the test expects that patience to outlast 600 ms.
    std::thread release([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        other.reset();
    });
    startProxy();
    // Joined only after start returned, so the release happened while start was waiting.
    release.join();
    EXPECT_EQ(m_proxy->port(), taken);
    EXPECT_EQ(m_cleanUps.load(), 0);
    EXPECT_EQ(m_cacheCleanings.load(), 1);
    EXPECT_EQ(exchange(request("GET", "/_webapp/index.html")).status, 200);
}

// The installation's own loopback address keeps the page's origin, and the session cookie with
// it, apart from every service on 127.0.0.1: chosen once, remembered, and the only one served.
TEST_F(RequestProxyTest, APerInstallationAddressIsChosenOnceAndServedAlone) {
    // Each start gets fresh options with the per-installation loopback address.
    auto perInstallation = [this] {
        auto chosen = options();
        chosen.address = LoopbackAddress::perInstallation;
        return chosen;
    };
    startProxy(perInstallation());
    const std::string address = m_proxy->host();
    EXPECT_EQ(m_settings->stringValue(settings::kProxyHost).value_or(""), address);
    EXPECT_EQ(address.rfind("127.", 0), 0u);
    EXPECT_NE(address, "127.0.0.1");
    EXPECT_EQ(localServerBase(), "http://" + address + ":" + std::to_string(m_proxy->port()));
    const std::string port = std::to_string(m_proxy->port());
    const std::string session = "Cookie: " + m_proxy->sessionCookieName() + "=" + m_proxy->sessionCookieValue();
    auto status = [&](const std::string& hostLine, const std::vector<std::string>& more = {}) {
        std::vector<std::string> lines{hostLine, session};
        lines.insert(lines.end(), more.begin(), more.end());
        auto reply =
            test::httpExchange(m_proxy->port(), rawRequest("GET", "/_webapp/index.html", lines), false, address);
        return reply ? reply->status : 0;
    };
    EXPECT_EQ(status("Host: " + address + ":" + port), 200);
    EXPECT_EQ(status("Host: " + address + ":" + port, {"Origin: http://" + address + ":" + port}), 200);
    EXPECT_EQ(status("Host: 127.0.0.1:" + port), 403);
    EXPECT_EQ(status("Host: " + address + ":" + port, {"Origin: http://127.0.0.1:" + port}), 403);
    // Nothing listens on the shared address.
    EXPECT_FALSE(test::httpExchange(m_proxy->port(), request("GET", "/_webapp/index.html")).has_value());

    // The next run takes the same address and port.
    const int firstPort = m_proxy->port();
    // Destroying the proxy frees its port, so the next start can take the remembered one again.
    m_proxy.reset();
    startProxy(perInstallation());
    EXPECT_EQ(m_proxy->host(), address);
    EXPECT_EQ(m_proxy->port(), firstPort);

    // A remembered value that is not an address of the installation's own is replaced.
    for (const char* stored : {"127.0.0.1", "10.1.2.3", "127.0.0.0", "127.255.255.255", "127.0.0.01", "localhost",
                               "127.1.2.3; rm -rf /", ""}) {
        SCOPED_TRACE(stored);
        // Reset before storing, so a fresh start reads the new value.
        m_proxy.reset();
        m_settings->setString(settings::kProxyHost, stored);
        startProxy(perInstallation());
        EXPECT_NE(m_proxy->host(), stored);
        EXPECT_EQ(m_proxy->host().rfind("127.", 0), 0u);
        EXPECT_EQ(m_settings->stringValue(settings::kProxyHost).value_or(""), m_proxy->host());
    }
}

// Host and session checks.

TEST_F(RequestProxyTest, RefusesForeignHostsAndRequestsWithoutTheSession) {
    startProxy();
    const std::string port = std::to_string(m_proxy->port());
    const std::string session = m_proxy->sessionCookieName() + "=" + m_proxy->sessionCookieValue();
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int status;
    };
    // Each case changes one thing from the valid request. "value prefix" drops the last character
    // of the value, so only an exact match passes; "two Hosts" repeats an otherwise valid line,
    // and the developer origin is no way in while debugging is off.
    const std::vector<Case> cases = {
        {"valid", {"Host: 127.0.0.1:" + port, "Cookie: " + session}, 200},
        {"session among other cookies", {"Host: 127.0.0.1:" + port, "Cookie: a=b;" + session + "; c=d"}, 200},
        {"rebound name", {"Host: evil.example:" + port, "Cookie: " + session}, 403},
        {"localhost", {"Host: localhost:" + port, "Cookie: " + session}, 403},
        {"other port", {"Host: 127.0.0.1:1", "Cookie: " + session}, 403},
        {"no Host", {"Cookie: " + session}, 403},
        {"two Hosts", {"Host: 127.0.0.1:" + port, "Host: 127.0.0.1:" + port, "Cookie: " + session}, 403},
        {"no cookie", {"Host: 127.0.0.1:" + port}, 403},
        {"wrong value", {"Host: 127.0.0.1:" + port, "Cookie: " + m_proxy->sessionCookieName() + "=0"}, 403},
        {"value prefix", {"Host: 127.0.0.1:" + port, "Cookie: " + session.substr(0, session.size() - 1)}, 403},
        {"debug origin without debugging", {"Host: 127.0.0.1:" + port, "Origin: http://127.0.0.1:8080"}, 403},
    };
    for (const auto& testCase : cases) {
        const HttpReply reply = exchange(rawRequest("GET", "/_webapp/index.html", testCase.lines));
        EXPECT_EQ(reply.status, testCase.status) << testCase.name;
        if (testCase.status == 403) {
            // Every refusal answers "Forbidden" with no cross-origin headers.
            expectNoCrossOriginGrant(reply);
            EXPECT_EQ(reply.body, "Forbidden");
        }
    }
    // The session value is 64 characters long.
    EXPECT_EQ(m_proxy->sessionCookieValue().size(), 64u);
}

TEST_F(RequestProxyTest, DebugOriginPassesWithoutCookieOnlyWhileDebuggingIsEnabled) {
    // Set before start, so the warning is logged when the proxy starts.
    m_settings->setBool(settings::kEnableDebugging, true);
    test::LogCapture log;
    startProxy();
    EXPECT_TRUE(
        log.contains("W | Debugging is enabled: requests with the Origin http://127.0.0.1:8080 reach the "
                     "local server without its session cookie"));
    // With debugging on, the developer origin needs no cookie.
    EXPECT_EQ(exchange(rawRequest("GET", "/_webapp/index.html", {host(), "Origin: http://127.0.0.1:8080"})).status,
              200);
    registerProbe();
    const HttpReply granted = exchange(rawRequest("GET", "/_probe/x", {host(), "Origin: http://127.0.0.1:8080"}));
    EXPECT_EQ(granted.status, 200);
    expectDebugCrossOriginGrant(granted);
    // Any other origin, or none, still needs the cookie.
    EXPECT_EQ(exchange(rawRequest("GET", "/_webapp/index.html", {host(), "Origin: http://127.0.0.1:9090"})).status,
              403);
    EXPECT_EQ(exchange(rawRequest("GET", "/_webapp/index.html", {host()})).status, 403);
    // The setting is read per request: turning it off refuses the same request on the running
    // proxy at once.
    m_settings->setBool(settings::kEnableDebugging, false);
    EXPECT_EQ(exchange(rawRequest("GET", "/_webapp/index.html", {host(), "Origin: http://127.0.0.1:8080"})).status,
              403);
}

TEST_F(RequestProxyTest, NeverLogsTheSessionValue) {
    test::LogCapture log;
    startProxy();
    exchange(request("GET", "/_webapp/index.html"));
    exchange(rawRequest("GET", "/_webapp/index.html", {host()}));
    // Covers every line, including those for the refused request without a cookie.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(m_proxy->sessionCookieValue()), std::string::npos);
}

// Routing and static files.

TEST_F(RequestProxyTest, DeclinedAndUnknownPathsAnswer404) {
    startProxy();
    // Only registered components are served: the root, an empty component, an unknown one and a
    // file name without a component all get 404.
    for (const char* target : {"/", "//", "/_nothing/x", "/_nothing", "/index.html"}) {
        const HttpReply reply = exchange(request("GET", target));
        EXPECT_EQ(reply.status, 404) << target;
        expectNoCrossOriginGrant(reply);
    }
}

TEST_F(RequestProxyTest, ServesWebappFilesWithTypeAndNoCaching) {
    startProxy();
    // The query string is left out when the path is mapped to a file.
    HttpReply page = exchange(request("GET", "/_webapp/index.html?v=3"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html>start</html>");
    EXPECT_EQ(page.header("Content-Type").value_or(""), "text/html");
    EXPECT_EQ(page.header("Cache-Control").value_or(""), "max-age=0");
    EXPECT_EQ(page.header("Accept-Ranges").value_or(""), "bytes");

    HttpReply script = exchange(request("GET", "/_webapp/js/app.js"));
    EXPECT_EQ(script.body, "0123456789");
    EXPECT_EQ(script.header("Content-Type").value_or(""), "application/javascript");

    // No index file: a directory is not served.
    EXPECT_EQ(exchange(request("GET", "/_webapp/")).status, 404);
    EXPECT_EQ(exchange(request("GET", "/_webapp")).status, 404);
    EXPECT_EQ(exchange(request("GET", "/_webapp/js")).status, 404);
    EXPECT_EQ(exchange(request("GET", "/_webapp/missing.js")).status, 404);

    // HEAD answers as GET would, without the body; other methods are refused.
    const HttpReply head = exchange(request("HEAD", "/_webapp/index.html"), true);
    EXPECT_EQ(head.status, 200);
    // 18 is the length of "<html>start</html>", the same as a GET would send.
    EXPECT_EQ(head.header("Content-Length").value_or(""), "18");
    EXPECT_EQ(head.header("Content-Type").value_or(""), "text/html");
    EXPECT_TRUE(head.body.empty());
    for (const char* method : {"POST", "DELETE"}) {
        const HttpReply reply = exchange(request(method, "/_webapp/index.html"));
        EXPECT_EQ(reply.status, 405) << method;
        expectNoCrossOriginGrant(reply);
    }
}

TEST_F(RequestProxyTest, ServesByteRanges) {
    startProxy();
    struct Case {
        const char* range;
        int status;
        const char* contentRange;
        const char* body;
    };
    const Case cases[] = {
        {"bytes=2-5", 206, "bytes 2-5/10", "2345"}, {"bytes=7-", 206, "bytes 7-9/10", "789"},
        {"bytes=-3", 206, "bytes 7-9/10", "789"},   {"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
        {"bytes=8-100", 206, "bytes 8-9/10", "89"}, {"bytes=10-", 416, "bytes */10", ""},
        {"bytes=-0", 416, "bytes */10", ""},        {"bytes=5-2", 200, "", "0123456789"},
        {"bytes=0-1,4-5", 200, "", "0123456789"},   {"items=0-1", 200, "", "0123456789"},
    };
    for (const auto& testCase : cases) {
        const HttpReply reply =
            exchange(request("GET", "/_webapp/js/app.js", {std::string("Range: ") + testCase.range}));
        EXPECT_EQ(reply.status, testCase.status) << testCase.range;
        EXPECT_EQ(reply.header("Content-Range").value_or(""), testCase.contentRange) << testCase.range;
        EXPECT_EQ(reply.body, testCase.body) << testCase.range;
    }
}

TEST_F(RequestProxyTest, WebappRequestsCannotLeaveTheDirectory) {
    // A file link and a directory link leading out of the webapp, and a file link that stays
    // inside.
    fs::create_symlink(m_temporary.path() / "secret.txt", m_webapp / "link-out.txt");
    fs::create_directory_symlink(m_temporary.path(), m_webapp / "dir-out");
    fs::create_symlink(m_webapp / "index.html", m_webapp / "link-in.html");
    startProxy();
    // Traversal through "..", its percent-encoded forms, an encoded slash, a doubled slash after
    // the prefix, both outward links and an encoded NUL.
    for (const char* target :
         {"/_webapp/../secret.txt", "/_webapp/%2e%2e/secret.txt", "/_webapp/js/%2E%2E/%2e%2e/secret.txt",
          "/_webapp/..%2fsecret.txt", "/_webapp//etc/passwd" /* absolute after the prefix */, "/_webapp/link-out.txt",
          "/_webapp/dir-out/secret.txt", "/_webapp/%00index.html"}) {
        const HttpReply reply = exchange(request("GET", target));
        // Either 404 or 400 passes for the list; the encoded NUL alone must be 400, as checked
        // below.
        EXPECT_TRUE(reply.status == 404 || reply.status == 400) << target << " gave " << reply.status;
        EXPECT_EQ(reply.body.find("secret"), std::string::npos) << target;
    }
    EXPECT_EQ(exchange(request("GET", "/_webapp/%00index.html")).status, 400);
    // A link that stays inside is fine.
    EXPECT_EQ(exchange(request("GET", "/_webapp/link-in.html")).body, "<html>start</html>");
}

// "_file".

TEST_F(RequestProxyTest, FilePathServesWhatThePolicyAllows) {
    startProxy();
    const fs::path allowed = fs::canonical(m_temporary.path() / "allowed");
    // The "_file" component is followed directly by the absolute canonical path.
    const std::string photo = "/_file" + (allowed / "photo.jpg").string();

    HttpReply reply = exchange(request("GET", photo));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "JPEGDATA0123456789");
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "image/jpeg");
    expectNoCrossOriginGrant(reply);

    reply = exchange(request("GET", photo, {"Range: bytes=4-7"}));
    EXPECT_EQ(reply.status, 206);
    EXPECT_EQ(reply.body, "DATA");
    // The file is 18 bytes long; bytes 4 to 7 are "DATA".
    EXPECT_EQ(reply.header("Content-Range").value_or(""), "bytes 4-7/18");

    const std::string secret = (fs::canonical(m_temporary.path()) / "secret.txt").string();
    // Each gets 404: a file outside the root, a path that leaves the root through ".." written
    // plainly or percent-encoded, a missing file, a directory inside the root, and the component
    // with no path.
    for (const std::string& target : {
             "/_file" + secret,
             "/_file" + (allowed / ".." / "secret.txt").string(),
             "/_file" + (allowed / "%2e%2e" / "secret.txt").string(),
             "/_file" + (allowed / "missing.jpg").string(),
             "/_file" + (allowed / "folder").string(),
             std::string("/_file"),
         }) {
        reply = exchange(request("GET", target));
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(reply.body.find("secret"), std::string::npos) << target;
        expectNoCrossOriginGrant(reply);
    }
    // The policy saw resolved paths only.
    std::lock_guard lock(m_mutex);
    // No path the policy was handed contains "..", so paths are resolved before the policy is
    // asked.
    for (const auto& path : m_policyQueries) {
        EXPECT_EQ(path.string().find(".."), std::string::npos) << path;
    }
}

TEST_F(RequestProxyTest, FilePathFollowsSymbolicLinksBeforeAskingThePolicy) {
    // The link's name lies under the allowed root, but it points to secret.txt, so the resolved
    // path the policy sees is outside and refused.
    fs::create_symlink(m_temporary.path() / "secret.txt", m_temporary.path() / "allowed" / "innocent.jpg");
    startProxy();
    const std::string target = "/_file" + (fs::canonical(m_temporary.path() / "allowed") / "innocent.jpg").string();
    EXPECT_EQ(exchange(request("GET", target)).status, 404);
}

// A folder inside the allowed root is swapped for a link to an outside folder again and again
// while its file is asked for: whatever is answered must be the allowed file or nothing.
TEST_F(RequestProxyTest, FilePathServesNothingOutsideWhileAFolderIsSwappedForALink) {
    const fs::path allowed = fs::canonical(m_temporary.path() / "allowed");
    writeFile(allowed / "swap" / "photo.jpg", "ALLOWED");
    writeFile(m_temporary.path() / "outside" / "photo.jpg", "SECRET!");
    startProxy();

    std::atomic<bool> stop{false};
    // Swaps the folder for an outward link and back in a tight loop; errors are ignored so that no
    // failed step stops the loop.
    std::thread swapper([&] {
        const fs::path folder = allowed / "swap";
        const fs::path parked = allowed / "swap.parked";
        std::error_code ignored;
        while (!stop) {
            fs::rename(folder, parked, ignored);
            fs::create_directory_symlink(m_temporary.path() / "outside", folder, ignored);
            std::this_thread::yield();
            fs::remove(folder, ignored);
            fs::rename(parked, folder, ignored);
            std::this_thread::yield();
        }
    });
    // Asked until the answers show that the swaps really came between the requests: files served
    // while the folder was in place and refusals while it was not.
    int served = 0;
    int refused = 0;
    int leaked = 0;
    // One kept-alive connection keeps requests coming fast, so many fall between the swap steps.
    test::HttpTestConnection connection(m_proxy->port());
    const std::string text = request("GET", "/_file" + (allowed / "swap" / "photo.jpg").string());
    // Ends after at least 20 of each answer, or after 200000 rounds if the swaps never show.
    for (int round = 0; round < 200000 && (served < 20 || refused < 20); ++round) {
        auto reply = connection.exchange(text);
        ASSERT_TRUE(reply.has_value());
        if (reply->status == 200) {
            ++served;
        } else {
            ++refused;
        }
        // A body with the outside file's content counts as a leak, whatever the status.
        if (reply->body.find("SECRET") != std::string::npos) ++leaked;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(leaked, 0) << "of " << served << " files served";
    EXPECT_GE(served, 20);
    EXPECT_GE(refused, 20);
}

// Callbacks.

TEST_F(RequestProxyTest, TellsDataRequestsFromPlainOnes) {
    startProxy();
    registerProbe();
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> body;
    };
    // A body is taken for a Content-Length, for chunked coding, or for a Content-Type alone, which
    // gives an empty body. A plain GET has none, and under an unsupported transfer coding the
    // callback gets no body while the request is still answered 200.
    const std::vector<Case> cases = {
        {"POST with length", request("POST", "/_probe/x", {"Content-Length: 5"}, "hello"), "hello"},
        {"chunked", request("POST", "/_probe/x", {"Transfer-Encoding: chunked"}, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
         "abcde"},
        {"type only", request("GET", "/_probe/x", {"Content-Type: text/plain"}), ""},
        {"plain GET", request("GET", "/_probe/x"), std::nullopt},
        {"gzip coding", request("POST", "/_probe/x", {"Transfer-Encoding: gzip"}), std::nullopt},
    };
    for (const auto& testCase : cases) {
        const HttpReply reply = exchange(testCase.text);
        EXPECT_EQ(reply.status, 200) << testCase.name;
        EXPECT_EQ(lastSeen().request.body, testCase.body) << testCase.name;
    }
}

TEST_F(RequestProxyTest, BodiesAreReadOnlyWhereTheRouteTakesOneAndBoundedByIt) {
    startProxy();
    // Limit 0 means the route takes no body; 16 allows up to 16 bytes.
    registerProbe("_nobody", 0);
    registerProbe("_small", 16);
    {
        // The announced body is never sent; the answer must not wait for it.
        test::HttpTestConnection connection(m_proxy->port());
        // The proxy answers without waiting for the announced 100000000 bytes, hands the callback
        // no body and then closes the connection instead of keeping it alive.
        auto reply = connection.exchange(request("POST", "/_nobody/x", {"Content-Length: 100000000"}, "abc"));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(lastSeen().request.body, std::nullopt);
        EXPECT_TRUE(connection.closedByPeer());
    }
    // 17 bytes, by length or as one chunk of hex size 11, exceed the limit of 16 and get 413;
    // exactly 16 pass.
    EXPECT_EQ(exchange(request("POST", "/_small/x", {"Content-Length: 17"}, std::string(17, 'x'))).status, 413);
    EXPECT_EQ(exchange(request("POST", "/_small/x", {"Transfer-Encoding: chunked"},
                               "11\r\n" + std::string(17, 'x') + "\r\n0\r\n\r\n"))
                  .status,
              413);
    EXPECT_EQ(exchange(request("POST", "/_small/x", {"Content-Length: 16"}, std::string(16, 'y'))).status, 200);
    EXPECT_EQ(lastSeen().request.body, std::string(16, 'y'));
}

TEST_F(RequestProxyTest, SurplusConnectionsMakeRoomByClosingTheOldestSilentOne) {
    auto limited = options();
    // Time-outs far beyond the test, so only the cap can close a connection here.
    limited.headerTimeout = std::chrono::minutes(10);
    limited.idleTimeout = std::chrono::minutes(10);
    limited.maxConnections = 4;
    startProxy(std::move(limited));

    // Silent connections fill the cap. One more is not turned away: the silent connection that
    // waited longest is closed to make room, and the new one is answered (long before any
    // time-out could have freed a place).
    std::vector<std::unique_ptr<test::HttpTestConnection>> silent;
    silent.reserve(4);
    for (int i = 0; i < 4; ++i) {
        // Each connection only connects and never sends.
        silent.push_back(std::make_unique<test::HttpTestConnection>(m_proxy->port()));
        // The server must have taken each one before the next, so that "oldest" is the first.
        ASSERT_TRUE(silent.back()->connected());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        test::HttpTestConnection surplus(m_proxy->port());
        auto reply = surplus.exchange(request("GET", "/_webapp/index.html"));
        ASSERT_TRUE(reply.has_value()) << "the page's request was turned away";
        EXPECT_EQ(reply->status, 200);
        // The first connection, the one silent longest, was closed to admit the new one.
        EXPECT_TRUE(silent.front()->closedByPeer());
    }
    // The others were kept open all along: each one still takes its request.
    for (std::size_t index = 1; index < silent.size(); ++index) {
        auto reply = silent[index]->exchange(request("GET", "/_webapp/index.html"));
        ASSERT_TRUE(reply.has_value()) << index;
        EXPECT_EQ(reply->status, 200);
    }
}

TEST_F(RequestProxyTest, SilentSlowAndIdleConnectionsAreClosedAfterTheirTimeOuts) {
    auto limited = options();
    // 300 ms for both the header and the idle time-out.
    limited.headerTimeout = std::chrono::milliseconds(300);
    limited.idleTimeout = std::chrono::milliseconds(300);
    startProxy(std::move(limited));

    {
        // A connection that never sends a request is closed without an answer; then requests
        // are served as before.
        test::HttpTestConnection silent(m_proxy->port());
        // The server closes a connection that never sent anything once the header time-out ends.
        EXPECT_TRUE(silent.closedByPeer());
        EXPECT_EQ(exchange(request("GET", "/_webapp/index.html")).status, 200);
    }
    {
        // A header sent a byte at a time is cut off, although bytes keep coming: the header is
        // long enough that at this pace it would take half a minute, and the connection ends
        // before it is complete, unanswered.
        test::HttpTestConnection slow(m_proxy->port());
        // The filler makes the request about 1.5 kB; at one byte per 20 ms that takes about 30
        // seconds, far past the 300 ms header time-out.
        const std::string text = request("GET", "/_webapp/index.html", {"X-Filler: " + std::string(1500, 'f')});
        std::size_t sent = 0;
        // The last byte is never sent, so the header stays incomplete in any case; sending also
        // stops once the server has closed.
        while (sent < text.size() - 1 && slow.send(text.substr(sent, 1))) {
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Reaching the last byte would mean the time-out never cut the header off.
        EXPECT_LT(sent, text.size() - 1) << "the whole header went through";
        EXPECT_TRUE(slow.closedByPeer());
    }
    {
        // A kept-alive connection is closed after it idled.
        test::HttpTestConnection idle(m_proxy->port());
        auto reply = idle.exchange(request("GET", "/_webapp/index.html"));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200);
        // After the answer, 300 ms of idling close the kept-alive connection.
        EXPECT_TRUE(idle.closedByPeer());
    }
}

// At the cap with every connection busy on a request, there is nothing to close: a new
// connection waits in the kernel's queue instead of being closed, and is served as soon as a
// connection is free again.
TEST_F(RequestProxyTest, ConnectionsBeyondTheCapWaitWhileEveryOneIsBusy) {
    auto limited = options();
    // At most two connections at once.
    limited.maxConnections = 2;
    startProxy(std::move(limited));
    // The held requests by what follows "_hold": the two connections are read on different
    // threads, so the order in which their requests arrive here is not the order they were sent.
    std::mutex heldMutex;
    std::map<std::string, std::shared_ptr<ResponseHandler>> held;
    m_proxy->registerCallback(
        "_hold",
        [&](const ServerRequest&, const std::string& rest, const HttpHeaders&,
            std::shared_ptr<ResponseHandler> handler) {
            std::lock_guard lock(heldMutex);
            // Keyed by rest, "/1" or "/2".
            held[rest] = std::move(handler);
        },
        CallbackThread::server);
    auto heldCount = [&] {
        std::lock_guard lock(heldMutex);
        return held.size();
    };
    auto answerHeld = [&](const std::string& rest) {
        std::lock_guard lock(heldMutex);
        held.at(rest)->respond(ServerResponse::text("held " + rest));
    };

    test::HttpTestConnection first(m_proxy->port());
    test::HttpTestConnection second(m_proxy->port());
    ASSERT_TRUE(first.send(request("GET", "/_hold/1")));
    ASSERT_TRUE(second.send(request("GET", "/_hold/2")));
    // Waits up to ten seconds for both requests to reach the callback.
    for (int i = 0; i < 1000 && heldCount() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(heldCount(), 2u) << "the two connections within the cap were not both served";

    // The client gives up after a few seconds without an answer, so this future ends in any case.
    auto third = std::async(std::launch::async, [this, text = request("GET", "/_webapp/index.html")] {
        return test::httpExchange(m_proxy->port(), text);
    });
    // 300 ms without a result shows the third connection is neither served nor closed while both
    // places are busy.
    ASSERT_EQ(third.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the connection beyond the cap was served (or closed) while every connection was busy";

    // The first connection's answer frees it (it then waits for its next request, and may be
    // closed for the waiting one).
    answerHeld("/1");
    auto firstReply = first.read();
    ASSERT_TRUE(firstReply.has_value()) << "no answer on the first connection";
    EXPECT_EQ(firstReply->body, "held /1");
    // Up to 30 seconds for the waiting connection to be served.
    ASSERT_EQ(third.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the waiting connection was not served once a place was free";
    auto thirdReply = third.get();
    ASSERT_TRUE(thirdReply.has_value()) << "the waiting connection got no answer";
    EXPECT_EQ(thirdReply->status, 200);

    // The second connection was busy throughout and still gets its own answer.
    answerHeld("/2");
    auto secondReply = second.read();
    ASSERT_TRUE(secondReply.has_value()) << "no answer on the second connection";
    EXPECT_EQ(secondReply->body, "held /2");
}

TEST_F(RequestProxyTest, CallbackReceivesDecodedPathRestQueryAndHeaders) {
    startProxy();
    registerProbe();
    exchange(request("GET", "/_probe/js/a%20b.js?x=1&y=%20", {"X-Custom-Name: Value"}));
    Seen seen = lastSeen();
    EXPECT_EQ(seen.request.method, "GET");
    // target keeps the raw text, path is percent-decoded so %20 becomes a space, and the query
    // stays encoded; rest is the decoded path after "/_probe".
    EXPECT_EQ(seen.request.target, "/_probe/js/a%20b.js?x=1&y=%20");
    EXPECT_EQ(seen.request.path, "/_probe/js/a b.js");
    EXPECT_EQ(seen.request.query, "x=1&y=%20");
    EXPECT_EQ(seen.rest, "/js/a b.js");
    EXPECT_EQ(seen.request.url(), m_proxy->baseURL() + "/_probe/js/a%20b.js?x=1&y=%20");
    bool customSpelling = false;
    // Header names keep the spelling they were sent with.
    for (const auto& [name, value] : seen.request.headers.fields()) customSpelling |= name == "X-Custom-Name";
    EXPECT_TRUE(customSpelling);
    // The probe was registered for the server thread.
    EXPECT_FALSE(seen.onMainThread);

    exchange(request("GET", "/_probe"));
    // The component alone gives an empty rest.
    EXPECT_EQ(lastSeen().rest, "");
}

TEST_F(RequestProxyTest, MainThreadCallbacksRunOnTheMainQueue) {
    startProxy();
    std::atomic<bool> ranOnMain{false};
    // No thread is named here, and the test expects the callback on the main thread, so the
    // exchange below must pump the main queue.
    m_proxy->registerCallback("_data", [&](const ServerRequest&, const std::string& rest, const HttpHeaders&,
                                           std::shared_ptr<ResponseHandler> handler) {
        ranOnMain = mainqueue::isMainThread();
        // Body, content type and status 201 reach the client unchanged.
        handler->respond(ServerResponse::data("data:" + rest, "text/css", 201));
    });
    const HttpReply reply = exchangeWhilePumping(request("GET", "/_data/css/site.css"));
    EXPECT_TRUE(ranOnMain.load());
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "data:/css/site.css");
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/css");
    expectNoCrossOriginGrant(reply);
}

TEST_F(RequestProxyTest, CallbackMayAnswerLaterFromAnotherThread) {
    startProxy();
    std::vector<std::thread> answerers;
    std::mutex answerersMutex;
    m_proxy->registerCallback(
        "_later",
        [&](const ServerRequest&, const std::string&, const HttpHeaders&, std::shared_ptr<ResponseHandler> handler) {
            std::lock_guard lock(answerersMutex);
            // The handler is copied into a thread that answers 50 ms after the callback has
            // returned; the shared pointer keeps it alive until then.
            answerers.emplace_back([handler] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                handler->respond(ServerResponse::text("late"));
            });
        },
        CallbackThread::server);
    // Two requests on one connection: the connection stays usable after a late answer.
    test::HttpTestConnection connection(m_proxy->port());
    for (int round = 0; round < 2; ++round) {
        auto reply = connection.exchange(request("GET", "/_later/x"));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, "late");
    }
    std::lock_guard lock(answerersMutex);
    // All answering threads are joined before the test's locals go away.
    for (auto& thread : answerers) thread.join();
}

TEST_F(RequestProxyTest, DroppedOrEmptyAnswersGive500) {
    startProxy();
    // Drops the handler without answering; the proxy answers 500.
    m_proxy->registerCallback(
        "_drop", [](const ServerRequest&, const std::string&, const HttpHeaders&, std::shared_ptr<ResponseHandler>) {},
        CallbackThread::server);
    m_proxy->registerCallback("_none",
                              [](const ServerRequest&, const std::string&, const HttpHeaders&,
                                 std::shared_ptr<ResponseHandler> handler) { handler->complete(std::nullopt); });
    HttpReply dropped = exchange(request("GET", "/_drop/x"));
    EXPECT_EQ(dropped.status, 500);
    expectNoCrossOriginGrant(dropped);
    // _none runs on the main thread, so the main queue has to be pumped.
    HttpReply none = exchangeWhilePumping(request("GET", "/_none/x"));
    EXPECT_EQ(none.status, 500);
    expectNoCrossOriginGrant(none);
}

TEST_F(RequestProxyTest, AddedHeadersAreAllSentAndCrossOriginOnce) {
    startProxy();
    m_proxy->registerCallback(
        "_cookies",
        [](const ServerRequest&, const std::string&, const HttpHeaders&, std::shared_ptr<ResponseHandler> handler) {
            // Both Set-Cookie values must arrive as separate fields, in the order added.
            handler->appendHeader("Set-Cookie", "a=1; Path=/");
            handler->appendHeader("Set-Cookie", "b=2; Path=/");
            handler->appendHeader("Access-Control-Allow-Origin", "http://elsewhere.example");
            // Framing is the server's business; a stale length from elsewhere must not break it.
            handler->appendHeader("Content-Length", "999");
            // Nor may a line break in a forwarded value start a header of its own.
            handler->appendHeader("X-Forwarded-Note", "a\r\nInjected: 1");
            handler->respond(ServerResponse::text("body"));
        },
        CallbackThread::server);
    const HttpReply reply = exchange(request("GET", "/_cookies"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headerCount("Set-Cookie"), 2u);
    std::vector<std::string> cookies;
    for (const auto& [name, value] : reply.headers) {
        if (name == "Set-Cookie") cookies.push_back(value);
    }
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; Path=/", "b=2; Path=/"}));
    expectNoCrossOriginGrant(reply);
    // A line break in a value must not start a field of its own.
    EXPECT_FALSE(reply.header("Injected").has_value());
    // The body is framed by the server's own length, not the 999 the callback added.
    EXPECT_EQ(reply.body, "body");

    // While debugging, the one fixed origin replaces whatever the callback added.
    m_settings->setBool(settings::kEnableDebugging, true);
    // With debugging on, the callback's Allow-Origin gives way to exactly one grant for the
    // developer origin.
    expectDebugCrossOriginGrant(exchange(request("GET", "/_cookies")));
}

// A page of another origin (another port of the same loopback address included, which the
// session cookie reaches as well) may neither read nor write through the server: a request that
// names an Origin must name the server's own.
TEST_F(RequestProxyTest, RequestsOfOtherOriginsAreRefused) {
    startProxy();
    registerProbe();
    const std::string own = "http://127.0.0.1:" + std::to_string(m_proxy->port());
    const std::string session = "Cookie: " + m_proxy->sessionCookieName() + "=" + m_proxy->sessionCookieValue();
    struct Case {
        const char* name;
        std::vector<std::string> origins;
        int status;
    };
    // Only an absent Origin or exactly the server's own one passes, for every method; a trailing
    // slash, "null", another port or a second Origin line are refused.
    const Case cases[] = {
        {"no Origin (the page's own GET)", {}, 200},
        {"the server's own origin", {own}, 200},
        {"another port of the same address", {"http://127.0.0.1:8080"}, 403},
        {"another port", {"http://127.0.0.1:" + std::to_string(m_proxy->port() + 1)}, 403},
        {"another site", {"https://evil.example"}, 403},
        {"an opaque origin", {"null"}, 403},
        {"the own origin with a path", {own + "/"}, 403},
        {"two origins", {own, "http://127.0.0.1:8080"}, 403},
    };
    for (const auto& testCase : cases) {
        for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
            std::vector<std::string> lines{host(), session};
            for (const auto& origin : testCase.origins) lines.push_back("Origin: " + origin);
            // Methods other than GET announce an empty body, so each request is complete without
            // one.
            if (std::string(method) != "GET") lines.push_back("Content-Length: 0");
            const HttpReply reply = exchange(rawRequest(method, "/_probe/x", lines));
            EXPECT_EQ(reply.status, testCase.status) << testCase.name << " " << method;
            expectNoCrossOriginGrant(reply);
        }
    }
}

TEST_F(RequestProxyTest, HeadToACallbackSendsTheHeaderOnly) {
    startProxy();
    registerProbe();
    test::HttpTestConnection connection(m_proxy->port());
    auto head = connection.exchange(request("HEAD", "/_probe/x"), true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);
    // Length 2 for "ok", as a GET would give, with no body bytes after the header.
    EXPECT_EQ(head->header("Content-Length").value_or(""), "2");
    EXPECT_EQ(head->body, "");
    // The connection is still in step: the next answer is read correctly.
    auto next = connection.exchange(request("GET", "/_probe/y"));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "ok");
}

// Broken requests.

TEST_F(RequestProxyTest, AnswersBrokenRequestsAndCloses) {
    startProxy();
    {
        test::HttpTestConnection connection(m_proxy->port());
        // An unparsable request line gets 400, and then the connection is closed.
        auto reply = connection.exchange("GARBAGE\r\n\r\n");
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 400);
        expectNoCrossOriginGrant(*reply);
        EXPECT_TRUE(connection.closedByPeer());
    }
    {
        test::HttpTestConnection connection(m_proxy->port());
        // A 100 KiB target makes the header too large, so 431 comes back, as it does for a single
        // 100 KiB header field.
        auto reply = connection.exchange(request("GET", "/_webapp/" + std::string(100 * 1024, 'a')));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 431);
        expectNoCrossOriginGrant(*reply);
    }
    {
        test::HttpTestConnection connection(m_proxy->port());
        auto reply =
            connection.exchange(request("GET", "/_webapp/index.html", {"X-Big: " + std::string(100 * 1024, 'b')}));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 431);
    }
    registerProbe();
    {
        // 300000000 exceeds the probe's default limit of 256 MiB, so 413 comes before any body is
        // sent.
        auto reply = exchange(request("POST", "/_probe/x", {"Content-Length: 300000000"}));
        EXPECT_EQ(reply.status, 413);
        expectNoCrossOriginGrant(reply);
    }
    // The server is still fine.
    EXPECT_EQ(exchange(request("GET", "/_webapp/index.html")).status, 200);
}

// Lifecycle.

TEST_F(RequestProxyTest, KeepsConnectionsAliveAndStopsWithConnectionsOpen) {
    startProxy();
    std::shared_ptr<ResponseHandler> parked;
    std::mutex parkedMutex;
    m_proxy->registerCallback(
        "_park",
        [&](const ServerRequest&, const std::string&, const HttpHeaders&, std::shared_ptr<ResponseHandler> handler) {
            std::lock_guard lock(parkedMutex);
            parked = std::move(handler);
        },
        CallbackThread::server);

    test::HttpTestConnection idle(m_proxy->port());
    // Three requests on one connection show it is kept alive.
    for (int round = 0; round < 3; ++round) {
        auto reply = idle.exchange(request("GET", "/_webapp/js/app.js"));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "0123456789");
    }
    test::HttpTestConnection waiting(m_proxy->port());
    ASSERT_TRUE(waiting.send(request("GET", "/_park/x")));
    // Waits up to about two seconds for the request to be parked.
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::lock_guard lock(parkedMutex);
        if (parked) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int port = m_proxy->port();
    // Stops while one connection idles and another holds an unanswered request; the idle one is
    // closed and new connections find nothing listening.
    m_proxy->stop();
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_FALSE(test::httpExchange(port, request("GET", "/_webapp/index.html")).has_value());

    // An answer after the stop goes nowhere and harms nothing; so does destroying the proxy first.
    m_proxy.reset();
    std::lock_guard lock(parkedMutex);
    ASSERT_TRUE(parked);
    // Answers through a handler that outlived the proxy.
    parked->respond(ServerResponse::text("too late"));
    parked.reset();
}

TEST_F(RequestProxyTest, StartsAgainAfterStop) {
    startProxy();
    const int first = m_proxy->port();
    m_proxy->stop();
    // A restart after stop takes the same remembered port.
    ASSERT_TRUE(m_proxy->start().ok());
    EXPECT_EQ(m_proxy->port(), first);
    EXPECT_EQ(exchange(request("GET", "/_webapp/index.html")).status, 200);
}

}  // namespace
}  // namespace pp
