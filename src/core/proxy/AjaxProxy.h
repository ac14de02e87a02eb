#pragma once

// Forwards the page's remote requests. The page addresses "https://R" as the local URL
// "http://127.0.0.1:<port>/__veq_proxy/R"; the proxy sends the request with the container's HTTP
// client (and its shared cookie jar) and answers with the remote status, body and headers, the
// remote cookies rewritten into cookies of the local origin. Custom hosts ("container.projects")
// are answered by native objects and never reach the network.
//
// Threads: `handleRequest` on any thread; the server calls it on its own threads, so that a
// forwarded request never waits for the busy main thread. The remote request runs on the network
// thread, which also makes the local answer. Requests for custom hosts are handed to the main
// thread. A large remote body is passed on while it still arrives (a chunked local answer), so
// the two transfers overlap and the container never holds much of it.

#include "core/proxy/CustomURLHandler.h"
#include "core/server/BodyStream.h"
#include "core/server/HttpTypes.h"
#include "core/server/ResponseHandler.h"
#include "core/transfer/HttpSession.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pp {

class RequestProxy;

// The path component the proxy is registered under.
inline constexpr const char* kProxyComponent = "__veq_proxy";
// The value of the request header "__veq_proxy" (never forwarded) with which the page-side script
// marks a request for which the page asked `credentials: "omit"`: the proxy then sends no cookies
// to the remote site, keeps none it answers with, and sets none in the page.
inline constexpr const char* kOmitCredentialsMarker = "credentials=omit";

// The remote https URL that a local proxy URL stands for: "https://" + the text after the first
// "__veq_proxy/" (up to a second one, if any). None when the URL has no "__veq_proxy/" or the
// result is no valid https URL with a host.
std::optional<std::string> remoteURL(std::string_view url);

// "Tue, 05 Mar 2024 14:07:09 UTC" for that moment in seconds since 1970.
std::string cookieDateText(int64_t secondsSince1970);

// The remote answer as the network thread collected it.
struct RemoteAnswer {
    bool hasResponse = false;
    unsigned status = 0;
    std::string finalURL;
    // The MIME type without parameters, empty when there is none.
    std::string mimeType;
    // Header fields by name in the order first seen, several values joined with ", ".
    std::vector<std::pair<std::string, std::string>> headers;
    // The "Set-Cookie" fields rewritten for the local origin, in order.
    std::vector<std::string> localCookies;
    std::optional<std::string> body;
    // Instead of `body`: the body that is still arriving, when it is too large to wait for.
    std::shared_ptr<BodyStream> bodyStream;
    // The body's length as the remote server announced it, when no content coding changes it.
    std::optional<std::uint64_t> bodyLength;
    std::string failure;
};

// The "Cookie" header text without the cookies named `name`; none when nothing is left.
std::optional<std::string> cookieHeaderWithout(const std::string& header, const std::string& name);

class AjaxProxy : public std::enable_shared_from_this<AjaxProxy> {
public:
    struct Options {
        // The container's user agent text, appended to the page's "User-Agent".
        std::string userAgent;
        // The session with the shared cookie jar and a 60 second time-out.
        std::shared_ptr<HttpSession> session;
        // The local server's session cookie: it stays on this machine and is taken out of the
        // "Cookie" header of every forwarded request.
        std::string sessionCookieName;
        // Custom hosts; by default "container.projects" answered with 404 "Not implemented" (the
        // container gives the load/save module instead).
        CustomURLHandler::Handlers customHosts = defaultCustomHosts();

        static CustomURLHandler::Handlers defaultCustomHosts();
    };

    static std::shared_ptr<AjaxProxy> create(Options options);

    // The proxy's session: the shared cookie jar, the user agent and a 60 second time-out.
    static std::shared_ptr<HttpSession> makeSession(const std::string& userAgent, GObjectPtr<SoupCookieJar> cookieJar);

    // Bodies up to this size are read whole and answered with a length; larger ones are streamed.
    static constexpr std::size_t kWholeBodyLimit = 256 * 1024;
    // The largest request body the page may send through the proxy (it is held whole).
    static constexpr std::uint64_t kRequestBodyLimit = 256ull * 1024 * 1024;

    // Registers the "__veq_proxy" callback, which holds the proxy weakly.
    void registerWith(RequestProxy& requestProxy);

    // Forwards one request and answers through the handler, now or when the remote answer arrives.
    void handleRequest(const ServerRequest& request, const HttpHeaders& headers,
                       std::shared_ptr<ResponseHandler> responseHandler);

    // Turns the remote answer into the local answer.
    static void respond(const RemoteAnswer& answer, const std::shared_ptr<ResponseHandler>& responseHandler);

private:
    explicit AjaxProxy(Options options);

    Options m_options;
    CustomURLHandler m_customHandler;
};

}  // namespace pp
