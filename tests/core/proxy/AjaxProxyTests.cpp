/*
 * Drives an AjaxProxy against a local TLS loopback server that records every forwarded request as
 * a Seen entry and answers from per-path routes. The fixture sends each request through the proxy
 * with a response handler that posts the answer back to the main queue, then runs that queue until
 * it arrives. Free tests cover the URL mapping, the removal of the session cookie and cookie date
 * text. Fixture tests check the edited request headers, the rewritten answers and cookies, the
 * shared cookie jar and locally answered failures. The last two tests put a real RequestProxy in
 * front so that large bodies travel in both directions.
 */
#include "core/common/LocalURL.h"
#include "core/proxy/AjaxProxy.h"
#include "core/proxy/CookieJar.h"
#include "core/server/RequestProxy.h"
#include "core/server/RequestRouting.h"
#include "core/transfer/LoopbackServer.h"
#include "support/HttpTestClient.h"
#include "support/TestSupport.h"

#include "base/Settings.h"

#include "base/MainQueue.h"
#include "base/Text.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <future>

namespace pp {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Security;

// The proxy is built with this agent and the session is given it as well; the user-agent cases
// compare forwarded headers against it.
constexpr const char* kAgent = "veqosx.default.com.example.editor/2.1.57";

// Only the first host after the marker counts. A second marker ends the mapped path, a host that
// is empty, percent-encoded or only a port gives no URL, and the remote scheme is always https.
TEST(RemoteURL, MapsLocalProxyURLs) {
    struct Case {
        const char* local;
        std::optional<std::string> remote;
    } cases[] = {
        {"http://127.0.0.1:8000/__veq_proxy/H/api/items?x=1", "https://H/api/items?x=1"},
        {"http://127.0.0.1:8000/__veq_proxy/example.com:8443/a%20b?q=%2F", "https://example.com:8443/a%20b?q=%2F"},
        {"http://127.0.0.1:8000/__veq_proxy/one.example/x/__veq_proxy/two.example/y", "https://one.example/x/"},
        {"http://127.0.0.1:8000/__veq_proxy", std::nullopt},
        {"http://127.0.0.1:8000/_data/js/app.js", std::nullopt},
        {"http://127.0.0.1:8000/__veq_proxy/", std::nullopt},
        {"http://127.0.0.1:8000/__veq_proxy/bad%host/x", std::nullopt},
        {"http://127.0.0.1:8000/__veq_proxy/:443/x", std::nullopt},
        // The local URL never decides the scheme.
        {"http://127.0.0.1:8000/__veq_proxy/h.example/http://other.example/",
         "https://h.example/http://other.example/"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.local);
        EXPECT_EQ(remoteURL(testCase.local), testCase.remote);
    }
}

// A header holding nothing but the session cookie maps to nullopt rather than an empty string, so
// no Cookie header is sent at all.
TEST(SessionCookie, NeverLeavesThisMachine) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"pp_session=abc", std::nullopt},
        {"a=1; pp_session=abc; b=2", "a=1; b=2"},
        {"pp_session=abc;a=1", "a=1"},
        {"a=1", "a=1"},
        {"pp_session_other=1", "pp_session_other=1"},
        {"", std::nullopt},
        // Every spelling that the local server's session check accepts is taken out as well.
        {"a=1; pp_session =abc", "a=1"},
        {"a=1;\tpp_session\t= abc ;b=2", "a=1; b=2"},
        {"PP_Session=abc; b=2", "b=2"},
        {"pp_session=\"abc\"", std::nullopt},
    };
    for (const auto& [header, expected] : cases) {
        EXPECT_EQ(cookieHeaderWithout(header, "pp_session"), expected) << header;
        // Whatever is forwarded no longer passes the session check.
        if (expected) {
            // Cross-checks against the local server's own matcher, so the stripping and the check
            // cannot drift apart.
            EXPECT_FALSE(server::cookieHeaderContains(*expected, "pp_session", "abc")) << header;
        }
    }
}

TEST(CookieDate, FormatsInEnglishAndUTC) {
    // 5 March 2024, 14:07:09 UTC.
    EXPECT_EQ(cookieDateText(1709647629), "Tue, 05 Mar 2024 14:07:09 UTC");
    // The epoch itself must format as well, which pins the weekday and the zero padding.
    EXPECT_EQ(cookieDateText(0), "Thu, 01 Jan 1970 00:00:00 UTC");
}

// One forwarded request as the remote server saw it.
struct Seen {
    std::string method, path, query, body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Header names compare without case, because the server may not keep the spelling the proxy
    // sent.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (equalsIgnoringCase(key, name)) return value;
        }
        return std::nullopt;
    }
};

class AjaxProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        setLocalServerPort(47001);
        HttpSessionOptions options;
        options.userAgent = kAgent;
        options.timeoutSeconds = 60;
        // The proxy's session shares this jar, so tests can read and edit the remote cookies
        // directly through cookies.
        options.cookieJar = cookies.jar();
        // Lets the session trust the loopback server's test certificate without trusting it
        // system-wide.
        options.extraCertificateAuthorityFile = test::TestCertificates::shared().authorityFile;
        proxy = AjaxProxy::create({kAgent, HttpSession::create(options), "pp_session"});
        // One catch-all handler records the request before answering, so seen holds every request
        // even when a route answers with an error.
        server.handle("/", [this](SoupServerMessage* message, const std::string& path) {
            Seen entry;
            entry.method = soup_server_message_get_method(message);
            entry.path = path;
            GUri* uri = soup_server_message_get_uri(message);
            // A request without a query gives an empty string instead of null.
            entry.query = g_uri_get_query(uri) ? g_uri_get_query(uri) : "";
            entry.body = test::requestBody(message);
            soup_message_headers_foreach(
                soup_server_message_get_request_headers(message),
                [](const char* name, const char* value, gpointer data) {
                    // The callback has no captures and so converts to a plain C function pointer;
                    // the entry reaches it through the data pointer.
                    static_cast<Seen*>(data)->headers.emplace_back(name, value);
                },
                &entry);
            seen.push_back(entry);
            // Paths with no route get 200 "ok", which most tests expect as the default answer.
            if (auto route = routes.find(path); route != routes.end()) {
                route->second(message);
            } else {
                test::answer(message, 200, "ok");
            }
        });
    }

    // Sends a request through the proxy and waits for the local answer.
    ServerResponse send(const std::string& method, const std::string& remotePath, HttpHeaders headers = {},
                        std::optional<std::string> body = std::nullopt) {
        ServerRequest request;
        request.method = method;
        // Targets the loopback server's real port. The Host header a test adds can still name the
        // local server.
        request.target = "/__veq_proxy/127.0.0.1:" + std::to_string(server.port()) + remotePath;
        request.headers = headers;
        request.body = std::move(body);
        return sendRequest(request);
    }

    ServerResponse sendRequest(const ServerRequest& request) {
        std::optional<ServerResponse> answer;
        bool done = false;
        // Answers come from the network thread; they are looked at on this one.
        auto handler = std::make_shared<ResponseHandler>([&](std::optional<ServerResponse> response) {
            mainqueue::post([&, response = std::move(response)]() mutable {
                answer = std::move(response);
                done = true;
            });
        });
        proxy->handleRequest(request, request.headers, handler);
        // Dropping the test's own reference leaves the handler owned only by what the proxy kept,
        // so an answer that still arrives shows the proxy holds it.
        handler.reset();
        EXPECT_TRUE(mainqueue::runUntil([&] { return done; }, 20s));
        // A 599 status marks a request that got no answer inside the timeout, which no real route
        // returns.
        return answer.value_or(ServerResponse::text("no answer", 599));
    }

    static std::vector<std::string> headerValues(const ServerResponse& response, const std::string& name) {
        std::vector<std::string> values;
        // Loops over every field instead of taking the first, so repeated headers such as
        // Set-Cookie are all returned.
        for (const auto& [key, value] : response.headers.fields()) {
            if (equalsIgnoringCase(key, name)) values.push_back(value);
        }
        return values;
    }

    test::TemporaryDirectory directory;
    // The jar lives in the temporary directory, so a second CookieJar on the same file can check
    // persistence.
    CookieJar cookies{directory.path() / "Cookies" / "cookies.sqlite"};
    LoopbackServer server{Security::tls};
    std::shared_ptr<AjaxProxy> proxy;
    std::vector<Seen> seen;
    std::map<std::string, std::function<void(SoupServerMessage*)>> routes;
};

TEST_F(AjaxProxyTest, ForwardsMethodBodyAndEditedHeaders) {
    HttpHeaders headers;
    headers.add("Host", "127.0.0.1:47001");
    headers.add("__veq_proxy", "1");
    headers.add("Content-Type", "application/json");
    // The announced 11 is one more than the 10 bytes of the JSON body; the forwarded value of 10
    // shows the proxy recounts the length from the body it actually sends.
    headers.add("Content-Length", "11");
    headers.add("Cookie", "pp_session=secret; local=1");
    headers.add("X-Custom", "kept");
    auto response = send("PATCH", "/api/items?x=1", headers, std::string(R"({"a":true})"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
    ASSERT_EQ(seen.size(), 1u);
    const auto& request = seen[0];
    EXPECT_EQ(request.method, "PATCH");
    EXPECT_EQ(request.path, "/api/items");
    EXPECT_EQ(request.query, "x=1");
    EXPECT_EQ(request.body, R"({"a":true})");
    // The page's Host is replaced by the remote host and port, and the proxy's own marker header
    // is removed.
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(request.header("__veq_proxy"), std::nullopt);
    EXPECT_EQ(request.header("Content-Length"), "10");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // "pp_session=secret; local=1" loses only the session cookie.
    EXPECT_EQ(request.header("Cookie"), "local=1");
    EXPECT_EQ(request.header("X-Custom"), "kept");

    // A plain GET carries no body.
    seen.clear();
    send("GET", "/plain");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_TRUE(seen[0].body.empty());
    // A missing Content-Length and an explicit zero both pass.
    EXPECT_EQ(seen[0].header("Content-Length").value_or("0"), "0");
}

TEST_F(AjaxProxyTest, AppendsTheContainerUserAgent) {
    struct Case {
        std::optional<std::string> sent;
        std::string forwarded;
    } cases[] = {
        {kAgent, kAgent},
        {"Mozilla/5.0 " + std::string(kAgent), "Mozilla/5.0 " + std::string(kAgent)},
        {"X", "X " + std::string(kAgent)},
        // One leading blank is added, which HTTP does not keep on the wire.
        {std::nullopt, kAgent},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.forwarded);
        seen.clear();
        HttpHeaders headers;
        if (testCase.sent) headers.add("User-Agent", *testCase.sent);
        send("GET", "/agent", headers);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].header("User-Agent"), testCase.forwarded);
    }
}

TEST_F(AjaxProxyTest, PassesRemoteAnswersThrough) {
    routes["/json"] = [](SoupServerMessage* message) {
        soup_message_headers_append(soup_server_message_get_response_headers(message), "Access-Control-Allow-Origin",
                                    "https://remote.example");
        soup_message_headers_append(soup_server_message_get_response_headers(message), "X-Remote", "yes");
        test::answer(message, 404, R"({"error":"none"})", "application/json; charset=utf-8");
    };
    routes["/empty"] = [](SoupServerMessage* message) { soup_server_message_set_status(message, 204, nullptr); };
    routes["/coded"] = [](SoupServerMessage* message) {
        // 5000 repeated bytes compress well, so the coded body is far shorter than the decoded
        // one.
        const std::string coded = test::gzipped(std::string(5000, 'q'));
        soup_message_headers_append(soup_server_message_get_response_headers(message), "Content-Encoding", "gzip");
        test::answer(message, 200, coded, "text/plain");
    };

    auto json = send("GET", "/json");
    EXPECT_EQ(json.status, 404);
    EXPECT_EQ(json.body, R"({"error":"none"})");
    // Only the media type survives; the charset parameter is not part of contentType.
    EXPECT_EQ(json.contentType, "application/json");
    EXPECT_EQ(headerValues(json, "X-Remote"), std::vector<std::string>{"yes"});
    // The remote site's cross-origin grant is not passed on: no other origin may read the local
    // server's answers.
    EXPECT_TRUE(headerValues(json, "Access-Control-Allow-Origin").empty());
    EXPECT_TRUE(headerValues(json, "Access-Control-Allow-Credentials").empty());

    auto empty = send("GET", "/empty");
    EXPECT_EQ(empty.status, 204);
    EXPECT_TRUE(empty.body.empty());

    auto coded = send("GET", "/coded");
    EXPECT_EQ(coded.status, 200);
    EXPECT_EQ(coded.body, std::string(5000, 'q'));
    // The page receives decoded bytes, so the remote coding and compressed length would be wrong
    // for it and are removed.
    EXPECT_TRUE(headerValues(coded, "Content-Encoding").empty());
    EXPECT_TRUE(headerValues(coded, "Content-Length").empty());
}

TEST_F(AjaxProxyTest, RewritesRemoteCookiesForTheLocalOrigin) {
    routes["/login"] = [](SoupServerMessage* message) {
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
        soup_message_headers_append(
            headers, "Set-Cookie",
            "a=1; Domain=127.0.0.1; Path=/x; Secure; HttpOnly; Expires=Tue, 05 Mar 2024 14:07:09 GMT");
        soup_message_headers_append(headers, "Set-Cookie", "b=2");
        soup_message_headers_append(headers, "Set-Cookie", "sid=abc; Max-Age=3600; SameSite=None; Secure");
        test::answer(message, 200, "welcome");
    };
    auto response = send("POST", "/login", {}, std::string("user=x"));
    const auto lines = headerValues(response, "Set-Cookie");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "a=1; Path=/; HttpOnly; Expires=Tue, 05 Mar 2024 14:07:09 UTC");
    EXPECT_EQ(lines[1], "b=2; Path=/");
    // Max-Age becomes an absolute Expires, which depends on the current time, so only the prefix
    // and the suffix are checked.
    EXPECT_EQ(lines[2].rfind("sid=abc; Path=/; Expires=", 0), 0u) << lines[2];
    EXPECT_TRUE(endsWith(lines[2], " UTC"));

    // The shared jar keeps the remote cookies (not the expired one) and sends them again.
    seen.clear();
    send("GET", "/again");
    ASSERT_EQ(seen.size(), 1u);
    const auto cookie = seen[0].header("Cookie").value_or("");
    EXPECT_NE(cookie.find("sid=abc"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("b=2"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("a=1"), std::string::npos) << cookie;

    // "removeCookie" deletes by exact name for the URL.
    std::optional<std::size_t> removed;
    // The count is delivered through the main queue, so the loop must run before it is set;
    // exactly one cookie named "sid" matched.
    cookies.removeCookies(server.url("/"), "sid", [&](std::size_t count) { removed = count; });
    ASSERT_TRUE(mainqueue::runUntil([&] { return removed.has_value(); }, 5s));
    EXPECT_EQ(*removed, 1u);
    EXPECT_EQ(cookies.cookieHeaderFor(server.url("/")), "b=2");
    // A text that is no URL removes nothing; the drain gives any queued removal time to happen
    // before the jar is checked again.
    cookies.removeCookies("not a url", "b");
    test::drainMainQueue(100ms);
    EXPECT_EQ(cookies.cookieHeaderFor(server.url("/")), "b=2");

    cookies.removeCookies(server.url("/"), "b");
    // Checked without running the queue, so this removal is expected to show in the jar as soon as
    // removeCookies returns.
    EXPECT_EQ(cookies.cookieHeaderFor(server.url("/")), "");
}

TEST_F(AjaxProxyTest, RemoteCookiesNeverTakeTheSessionCookiesName) {
    routes["/steal"] = [](SoupServerMessage* message) {
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
        for (const char* line :
             {"pp_session=evil; Path=/", "PP_SESSION=evil", " pp_session =evil", "=pp_session=evil", "kept=1"}) {
            soup_message_headers_append(headers, "Set-Cookie", line);
        }
        test::answer(message, 200, "ok");
    };
    test::LogCapture log;
    auto response = send("GET", "/steal");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(headerValues(response, "Set-Cookie"), std::vector<std::string>{"kept=1; Path=/"});
    // The drop is logged as a warning.
    EXPECT_TRUE(log.contains("W | The proxy dropped a remote cookie named like the local session cookie"));
}

TEST_F(AjaxProxyTest, OmittedCredentialsSendAndKeepNoCookies) {
    routes["/login"] = [](SoupServerMessage* message) {
        soup_message_headers_append(soup_server_message_get_response_headers(message), "Set-Cookie", "jar=1");
        test::answer(message, 200, "welcome");
    };
    routes["/anonymous"] = [](SoupServerMessage* message) {
        soup_message_headers_append(soup_server_message_get_response_headers(message), "Set-Cookie", "tracked=1");
        test::answer(message, 200, "anonymous");
    };
    send("GET", "/login");
    // Before the omitted-credentials request the jar holds a cookie for the remote URL, so leaving
    // it out can be seen.
    ASSERT_EQ(cookies.cookieHeaderFor(server.url("/")), "jar=1");

    // The page's cookies (the session cookie among them) and the jar's stay home; the answer's
    // cookies reach neither the jar nor the page.
    HttpHeaders omitted;
    // Only this exact marker value asks for credentials to be left out.
    omitted.add("__veq_proxy", kOmitCredentialsMarker);
    omitted.add("Cookie", "pp_session=secret; page=1");
    seen.clear();
    auto anonymous = send("GET", "/anonymous", omitted);
    EXPECT_EQ(anonymous.status, 200);
    EXPECT_EQ(anonymous.body, "anonymous");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
    EXPECT_EQ(seen[0].header("__veq_proxy"), std::nullopt);
    EXPECT_TRUE(headerValues(anonymous, "Set-Cookie").empty());
    // The jar is unchanged: tracked=1 from the anonymous answer was not stored.
    EXPECT_EQ(cookies.cookieHeaderFor(server.url("/")), "jar=1");

    // Any other marker value is no request to omit: cookies go out as before.
    HttpHeaders other;
    other.add("__veq_proxy", "1");
    other.add("Cookie", "pp_session=secret; page=1");
    seen.clear();
    send("GET", "/again", other);
    ASSERT_EQ(seen.size(), 1u);
    // With cookies allowed, the page's cookies come first and the jar's follow, and the session
    // cookie is still removed.
    EXPECT_EQ(seen[0].header("Cookie"), "page=1; jar=1");
}

TEST_F(AjaxProxyTest, PersistentCookiesSurviveANewJar) {
    routes["/keep"] = [](SoupServerMessage* message) {
        // Max-Age makes the cookie persistent; a session cookie would not be kept in the database
        // file.
        soup_message_headers_append(soup_server_message_get_response_headers(message), "Set-Cookie",
                                    "keep=yes; Max-Age=86400");
        test::answer(message, 200, "");
    };
    send("GET", "/keep");
    // A second jar on the same file reads what the proxy's jar wrote.
    CookieJar reopened(directory.path() / "Cookies" / "cookies.sqlite");
    EXPECT_EQ(reopened.cookieHeaderFor(server.url("/")), "keep=yes");
}

TEST_F(AjaxProxyTest, AnswersEveryFailureLocally) {
    test::LogCapture log;
    struct Case {
        const char* label;
        std::string target;
        HttpHeaders headers;
        int status;
        std::string body;
    };
    HttpHeaders injected;
    // A CR LF inside a value could smuggle in a second header line, so the whole request is
    // refused.
    injected.add("X-Evil", "a\r\nHost: other.example");
    HttpHeaders badName;
    badName.add("X-\nEvil", "1");
    HttpHeaders notText;
    // These bytes are not valid UTF-8 text.
    notText.add("X-Bytes", std::string("\xff\xfe"));
    const std::string port = std::to_string(server.port());
    std::vector<Case> cases = {
        {"no proxy component", "/__veq_proxy", {}, 404, "Missing Original URL"},
        {"header value with a line break", "/__veq_proxy/127.0.0.1:" + port + "/x", injected, 400, "Invalid headers"},
        {"header name with a line break", "/__veq_proxy/127.0.0.1:" + port + "/x", badName, 400, "Invalid headers"},
        {"header not text", "/__veq_proxy/127.0.0.1:" + port + "/x", notText, 400, "Invalid headers"},
        {"custom host", "/__veq_proxy/container.projects/load?x=1", {}, 404, "Not implemented"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        ServerRequest request;
        request.method = "GET";
        request.target = testCase.target;
        request.headers = testCase.headers;
        auto response = sendRequest(request);
        EXPECT_EQ(response.status, testCase.status);
        EXPECT_EQ(response.body, testCase.body);
        // Local failure answers carry no cross-origin grant either.
        EXPECT_TRUE(headerValues(response, "Access-Control-Allow-Origin").empty());
    }
    // None of the refused requests reached the remote server.
    EXPECT_TRUE(seen.empty());

    // Nothing answers at the remote end: a local 502 instead of a request left open.
    ServerRequest unreachable;
    unreachable.method = "GET";
    // Nothing listens on port 1, so the connection fails and the proxy must still answer.
    unreachable.target = "/__veq_proxy/127.0.0.1:1/x";
    auto response = sendRequest(unreachable);
    EXPECT_EQ(response.status, 502);
    EXPECT_FALSE(response.body.empty());
    EXPECT_TRUE(log.contains("E | Invlaid headers"));
}

TEST_F(AjaxProxyTest, ManyRequestsAtOnceAreEachAnsweredOnce) {
    // Twenty requests are started before the queue runs at all, so they are in flight together.
    std::vector<std::optional<ServerResponse>> answers(20);
    std::vector<std::shared_ptr<ResponseHandler>> handlers;
    int completions = 0;
    for (std::size_t index = 0; index < answers.size(); ++index) {
        ServerRequest request;
        request.method = "GET";
        request.target = "/__veq_proxy/127.0.0.1:" + std::to_string(server.port()) + "/n" + std::to_string(index);
        // Each handler captures its own index, so answers land in their own slots whatever order
        // they finish in.
        auto handler = std::make_shared<ResponseHandler>([&, index](std::optional<ServerResponse> response) {
            mainqueue::post([&, index, response = std::move(response)]() mutable {
                answers[index] = std::move(response);
                ++completions;
            });
        });
        proxy->handleRequest(request, request.headers, handler);
    }
    ASSERT_TRUE(mainqueue::runUntil([&] { return completions == 20; }, 20s));
    // Runs the queue a little longer after the twentieth completion, so a duplicate answer would
    // raise the count past 20.
    test::drainMainQueue(100ms);
    EXPECT_EQ(completions, 20);
    for (const auto& answer : answers) EXPECT_EQ(answer->status, 200);
}

// Through the real local server: small bodies are answered whole with their length; large ones
// are passed on in chunks while they arrive, byte for byte, with the same rewritten headers.
TEST_F(AjaxProxyTest, PassesLargeBodiesOnWhileTheyArrive) {
    // Three mebibytes plus 17 bytes: larger than what is answered whole, and not a multiple of any
    // round chunk size.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t index = 0; index < large.size(); ++index)
        large[index] = static_cast<char>(index * 7 + index / 4096);
    for (const auto& [path, body] :
         {std::pair<std::string, std::string>{"/large", large}, {"/chunked", large}, {"/small", "tiny"}}) {
        // The body is copied into the route, because the pairs in the initializer list are
        // destroyed when the loop ends.
        routes[path] = [body = body, chunked = path == "/chunked"](SoupServerMessage* message) {
            SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
            soup_message_headers_append(headers, "Set-Cookie", "s=1; Path=/api; Secure");
            // test::answer sets a known length; the chunked branch below sends the same bytes with
            // chunked encoding and no length.
            if (!chunked) return test::answer(message, 201, body, "application/octet-stream");
            soup_server_message_set_status(message, 201, nullptr);
            soup_message_headers_set_content_type(headers, "application/octet-stream", nullptr);
            soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
            SoupMessageBody* chunks = soup_server_message_get_response_body(message);
            soup_message_body_append(chunks, SOUP_MEMORY_COPY, body.data(), body.size());
            soup_message_body_complete(chunks);
        };
    }
    DeviceStorageManager settings(directory.path() / "settings.json");
    RequestProxy::Options options;
    options.settings = &settings;
    options.webappDirectory = directory.path();
    // The real local server is what frames answers as whole or chunked, which calling the proxy
    // directly would not show.
    RequestProxy local(std::move(options));
    proxy->registerWith(local);
    ASSERT_TRUE(local.start().ok());
    const std::vector<std::string> lines = {"Host: 127.0.0.1:" + std::to_string(local.port()),
                                            "Cookie: " + local.sessionCookieName() + "=" + local.sessionCookieValue()};
    const std::string prefix = "/__veq_proxy/127.0.0.1:" + std::to_string(server.port());
    auto fetch = [&](const std::string& path, const char* method = "GET") {
        // The blocking test connection runs on another thread while this thread runs the main
        // queue that the proxy and local server need.
        auto pending = std::async(std::launch::async, [&, path, method] {
            test::HttpTestConnection connection(local.port(), 20);
            // For HEAD the exchange is told to expect no body despite the announced length.
            return connection.exchange(test::rawRequest(method, prefix + path, lines), std::string(method) == "HEAD");
        });
        mainqueue::runUntil([&] { return pending.wait_for(0s) == std::future_status::ready; }, 30s);
        auto reply = pending.get();
        EXPECT_TRUE(reply.has_value()) << path;
        return reply.value_or(test::HttpReply{});
    };

    // The remote length is passed on when it is known; otherwise the answer goes out in chunks.
    for (const auto& [path, framing, value] : {std::tuple{"/large", "Content-Length", std::to_string(large.size())},
                                               std::tuple{"/chunked", "Transfer-Encoding", std::string("chunked")}}) {
        SCOPED_TRACE(path);
        const auto streamed = fetch(path);
        EXPECT_EQ(streamed.status, 201);
        EXPECT_EQ(streamed.body.size(), large.size());
        // EXPECT_TRUE keeps a failure from printing megabytes of binary.
        EXPECT_TRUE(streamed.body == large);
        EXPECT_EQ(streamed.header(framing), value);
        EXPECT_EQ(streamed.header("Content-Type"), "application/octet-stream");
        // The answer's Secure flag and /api path are rewritten in the streamed case too, as in the
        // buffered one.
        EXPECT_EQ(streamed.header("Set-Cookie"), "s=1; Path=/");
        EXPECT_EQ(streamed.header("Access-Control-Allow-Origin"), std::nullopt);
    }

    const auto whole = fetch("/small");
    EXPECT_EQ(whole.status, 201);
    EXPECT_EQ(whole.body, "tiny");
    EXPECT_EQ(whole.header("Content-Length"), "4");
    EXPECT_EQ(whole.header("Set-Cookie"), "s=1; Path=/");

    // A HEAD answer has no body, and the connection stays usable.
    const auto head = fetch("/large", "HEAD");
    EXPECT_EQ(head.status, 201);
    EXPECT_TRUE(head.body.empty());
    local.stop();
}

// Through the real local server: a request body too large to be held in memory waits in a file
// and goes out from there, byte for byte and with its length, whether the page announced its
// length or sent it in chunks; a small one goes out as before.
TEST_F(AjaxProxyTest, SendsLargeRequestBodiesFromTheirFile) {
    // Large enough that the local server keeps it in a file under temporaryDirectory instead of in
    // memory.
    std::string large(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t index = 0; index < large.size(); ++index)
        large[index] = static_cast<char>(index * 13 + index / 8192);
    DeviceStorageManager settings(directory.path() / "settings.json");
    RequestProxy::Options options;
    options.settings = &settings;
    options.webappDirectory = directory.path();
    options.temporaryDirectory = directory.path();
    RequestProxy local(std::move(options));
    proxy->registerWith(local);
    ASSERT_TRUE(local.start().ok());
    const std::string prefix = "/__veq_proxy/127.0.0.1:" + std::to_string(server.port());
    // Every body is sent both with a Content-Length and chunked, giving four requests in all.
    for (const std::string& body : {large, std::string("tiny")}) {
        for (const bool chunked : {false, true}) {
            SCOPED_TRACE(std::to_string(body.size()) + (chunked ? " chunked" : " with a length"));
            std::vector<std::string> lines = {"Host: 127.0.0.1:" + std::to_string(local.port()),
                                              "Cookie: " + local.sessionCookieName() + "=" + local.sessionCookieValue(),
                                              "Content-Type: application/octet-stream"};
            std::string framed = body;
            if (chunked) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx", body.size());
                lines.push_back("Transfer-Encoding: chunked");
                // One chunk with its size in hex and then the last zero-size chunk; "tiny" becomes
                // 4, CR LF, tiny, CR LF, then 0 and two CR LFs.
                framed = std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
            } else {
                lines.push_back("Content-Length: " + std::to_string(body.size()));
            }
            const std::string request = test::rawRequest("POST", prefix + "/upload", lines, framed);
            seen.clear();
            auto pending = std::async(std::launch::async, [&] {
                test::HttpTestConnection connection(local.port(), 20);
                return connection.exchange(request);
            });
            mainqueue::runUntil([&] { return pending.wait_for(0s) == std::future_status::ready; }, 30s);
            auto reply = pending.get();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->status, 200);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen.back().method, "POST");
            EXPECT_EQ(seen.back().body.size(), body.size());
            EXPECT_TRUE(seen.back().body == body);
            // Even a chunked upload reaches the remote end with an explicit length equal to the
            // body size.
            EXPECT_EQ(seen.back().header("Content-Length"), std::to_string(body.size()));
        }
    }
    local.stop();
}

}  // namespace
}  // namespace pp
