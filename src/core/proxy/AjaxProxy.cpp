#include "core/proxy/AjaxProxy.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Text.h"
#include "core/server/RequestRouting.h"

#include <gio/gunixinputstream.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace pp {
namespace {

constexpr std::string_view kProxyMarker = "__veq_proxy/";

// Header text that cannot change the shape of the forwarded request.
bool isHeaderText(std::string_view text) {
    if (!isValidUtf8(text)) return false;
    for (char character : text) {
        if (character == '\r' || character == '\n' || character == '\0') return false;
    }
    return true;
}

// Whether a remote cookie would reach the local origin under the name of the local server's
// session cookie. A nameless cookie goes out as its bare value, so "=pp_session=x" counts too.
bool isNamedLikeSession(SoupCookie* cookie, const std::string& sessionCookieName) {
    if (sessionCookieName.empty()) return false;
    const std::string name = soup_cookie_get_name(cookie);
    const std::string value = soup_cookie_get_value(cookie);
    const std::string piece = name.empty() ? value : name + "=" + value;
    return server::cookiePieceIsNamed(piece, sessionCookieName);
}

std::string localCookieLine(SoupCookie* cookie) {
    std::string line = std::string(soup_cookie_get_name(cookie)) + "=" + soup_cookie_get_value(cookie) + "; Path=/";
    if (soup_cookie_get_http_only(cookie)) line += "; HttpOnly";
    if (GDateTime* expires = soup_cookie_get_expires(cookie)) {
        line += "; Expires=" + cookieDateText(g_date_time_to_unix(expires));
    }
    return line;
}

// Collects what the local answer needs, but the body, while the message is still on the network
// thread.
RemoteAnswer collectAnswer(SoupMessage* message, const std::string& sessionCookieName) {
    RemoteAnswer answer;
    answer.hasResponse = true;
    answer.status = soup_message_get_status(message);
    if (GUri* uri = soup_message_get_uri(message)) {
        GCharPtr text(g_uri_to_string(uri));
        answer.finalURL = text.get();
    }
    SoupMessageHeaders* headers = soup_message_get_response_headers(message);
    if (const char* type = soup_message_headers_get_content_type(headers, nullptr)) answer.mimeType = type;
    const char* coding = soup_message_headers_get_one(headers, "Content-Encoding");
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
        (!coding || equalsIgnoringCase(coding, "identity"))) {
        answer.bodyLength = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
    }
    std::vector<std::string> names;
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char*, gpointer data) {
            auto& names = *static_cast<std::vector<std::string>*>(data);
            for (const auto& known : names) {
                if (equalsIgnoringCase(known, name)) return;
            }
            names.emplace_back(name);
        },
        &names);
    for (const auto& name : names) {
        const char* value = soup_message_headers_get_list(headers, name.c_str());
        answer.headers.emplace_back(name, value ? value : "");
    }
    GSList* cookies = soup_cookies_from_response(message);
    for (GSList* item = cookies; item; item = item->next) {
        auto* cookie = static_cast<SoupCookie*>(item->data);
        if (isNamedLikeSession(cookie, sessionCookieName)) {
            // It would replace the session cookie in the web view, and lock the page out.
            log::warning("The proxy dropped a remote cookie named like the local session cookie from {}",
                         answer.finalURL);
            continue;
        }
        answer.localCookies.push_back(localCookieLine(cookie));
    }
    g_slist_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    return answer;
}

// The cookie jar replaces the "Cookie" header of every request with the remote site's cookies it
// keeps. The page's own cookies for the site (set through the local answers) must still reach
// it, so they are put back in front of the jar's after the jar has run.
void keepPageCookies(SoupMessage* message, const std::string& pageCookies) {
    g_signal_connect_data(
        message, "starting", G_CALLBACK(+[](SoupMessage* message, gpointer data) {
            const auto& page = *static_cast<std::string*>(data);
            SoupMessageHeaders* headers = soup_message_get_request_headers(message);
            const char* jar = soup_message_headers_get_one(headers, "Cookie");
            const std::string merged = jar && *jar ? page + "; " + jar : page;
            soup_message_headers_replace(headers, "Cookie", merged.c_str());
        }),
        new std::string(pageCookies), [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
        G_CONNECT_AFTER);
}

// One forwarded request on the network thread: sends it, reads the remote body and answers.
// Small bodies are answered whole; from `kWholeBodyLimit` on, the answer goes out at once and the
// rest of the body follows through a BodyStream as it arrives.
struct Forwarding : std::enable_shared_from_this<Forwarding> {
    static constexpr gsize kReadSize = 64 * 1024;

    std::shared_ptr<HttpSession> session;
    std::shared_ptr<ResponseHandler> responseHandler;
    GObjectPtr<SoupMessage> message;
    GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    GObjectPtr<GInputStream> input;
    RemoteAnswer answer;
    std::string firstBytes;
    std::shared_ptr<BodyStream> stream;
    // The page asked for a request without credentials: no cookies go out, none come back.
    bool omitCredentials = false;
    // The local server's session cookie, which no remote answer may set.
    std::string sessionCookieName;

    // Carries a reference through a GLib callback.
    gpointer retained() { return toUserData(shared_from_this()); }
    static std::shared_ptr<Forwarding> released(gpointer data) { return fromUserData<Forwarding>(data); }

    void send(const std::string& remote, const std::string& method, const HttpHeaders& forwarded,
              const std::optional<RequestBody>& body) {
        const GUriPtr uri = parseUri(remote.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS));
        message = GObjectPtr<SoupMessage>::adopt(soup_message_new_from_uri(method.c_str(), uri.get()));
        SoupMessageHeaders* requestHeaders = soup_message_get_request_headers(message.get());
        for (const auto& [name, value] : forwarded.fields()) {
            soup_message_headers_append(requestHeaders, name.c_str(), value.c_str());
        }
        if (body) {
            const auto contentType = forwarded.find("Content-Type");
            const char* type = contentType ? contentType->c_str() : nullptr;
            if (body->isInFile()) {
                // A body the server kept in a file goes out as it is read from there.
                auto reader = body->openForReading();
                if (!reader) {
                    return answerFailure("the request body cannot be read: " +
                                         std::string(std::strerror(reader.error())));
                }
                const auto stream = GObjectPtr<GInputStream>::adopt(g_unix_input_stream_new(reader->release(), TRUE));
                soup_message_set_request_body(message.get(), type, stream.get(), static_cast<gssize>(body->size()));
            } else {
                setRequestBody(message.get(), type, body->bytes());
            }
        }
        session->prepare(message.get());
        if (omitCredentials) {
            // Neither the remote site's cookies from the shared jar go out, nor do its answer's
            // cookies go into the jar.
            soup_message_disable_feature(message.get(), SOUP_TYPE_COOKIE_JAR);
        } else if (auto pageCookies = forwarded.find("Cookie"); pageCookies && session->cookieJar()) {
            keepPageCookies(message.get(), *pageCookies);
        }
        soup_session_send_async(
            session->session(), message.get(), G_PRIORITY_DEFAULT, cancellable.get(),
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto self = released(data);
                GErrorHolder error;
                self->input = GObjectPtr<GInputStream>::adopt(
                    soup_session_send_finish(SOUP_SESSION(source), result, error.out()));
                if (!self->input) return self->answerFailure(error.message());
                self->answer = collectAnswer(self->message.get(), self->sessionCookieName);
                if (self->omitCredentials) self->answer.localCookies.clear();
                self->readMore();
            },
            retained());
    }

    void readMore() {
        g_input_stream_read_bytes_async(
            input.get(), kReadSize, G_PRIORITY_DEFAULT, cancellable.get(),
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto self = released(data);
                GErrorHolder error;
                const GBytesPtr bytes(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out()));
                if (!bytes) return self->bodyFailed(error.message());
                gsize size = 0;
                const char* chunk = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
                std::string text(chunk ? chunk : "", size);
                if (size == 0) return self->bodyEnded();
                self->bodyArrived(std::move(text));
            },
            retained());
    }

    void bodyArrived(std::string bytes) {
        if (!stream) {
            firstBytes += bytes;
            if (firstBytes.size() < AjaxProxy::kWholeBodyLimit) return readMore();
            stream = std::make_shared<BodyStream>();
            stream->onCancel([cancellable = cancellable] { g_cancellable_cancel(cancellable.get()); });
            answer.bodyStream = stream;
            AjaxProxy::respond(answer, responseHandler);
            bytes = std::exchange(firstBytes, {});
        }
        // The next read waits until the connection has taken most of what is waiting. That may be
        // called on a server thread; the reference goes back to the network thread unused.
        stream->write(std::move(bytes), [self = shared_from_this()]() mutable {
            auto session = self->session;
            session->invoke([self = std::move(self)] {
                if (!self->stream->isCancelled()) self->readMore();
            });
        });
    }

    void bodyEnded() {
        if (stream) return stream->finish();
        if (!firstBytes.empty()) answer.body = std::move(firstBytes);
        AjaxProxy::respond(answer, responseHandler);
    }

    void bodyFailed(const std::string& failure) {
        if (!stream) return answerFailure(failure);
        if (!stream->isCancelled()) log::error("The remote body ended early: {}", failure);
        stream->fail();
    }

    void answerFailure(const std::string& failure) {
        RemoteAnswer failed;
        failed.failure = failure;
        AjaxProxy::respond(failed, responseHandler);
    }
};

}  // namespace

std::optional<std::string> remoteURL(std::string_view url) {
    const auto first = url.find(kProxyMarker);
    if (first == std::string_view::npos) return std::nullopt;
    const auto start = first + kProxyMarker.size();
    const auto second = url.find(kProxyMarker, start);
    const std::string remote =
        "https://" +
        std::string(url.substr(start, second == std::string_view::npos ? std::string_view::npos : second - start));
    const GUriPtr uri = parseUri(remote.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS));
    if (!uri) return std::nullopt;
    const char* host = g_uri_get_host(uri.get());
    if (!host || !*host || std::string_view(g_uri_get_scheme(uri.get())) != "https") return std::nullopt;
    return remote;
}

std::string cookieDateText(int64_t secondsSince1970) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Built by hand: strftime's names follow the process locale, the format does not.
    const std::time_t time = static_cast<std::time_t>(secondsSince1970);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d UTC", kDays[parts.tm_wday], parts.tm_mday,
                  kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

CustomURLHandler::Handlers AjaxProxy::Options::defaultCustomHosts() {
    return {{"container.projects", std::make_shared<NotImplementedCustomHostHandler>()}};
}

std::optional<std::string> cookieHeaderWithout(const std::string& header, const std::string& name) {
    // Read with the local server's own parser, so that every spelling that would pass its
    // session check ("pp_session =v", "PP_SESSION=v") is taken out too.
    std::string kept;
    std::string_view rest = header;
    while (true) {
        const auto separator = rest.find(';');
        std::string_view piece = rest.substr(0, separator);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        if (!piece.empty() && (name.empty() || !server::cookiePieceIsNamed(piece, name))) {
            if (!kept.empty()) kept += "; ";
            kept += piece;
        }
        if (separator == std::string_view::npos) break;
        rest.remove_prefix(separator + 1);
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::shared_ptr<HttpSession> AjaxProxy::makeSession(const std::string& userAgent, GObjectPtr<SoupCookieJar> cookieJar) {
    HttpSessionOptions options;
    options.userAgent = userAgent;
    options.timeoutSeconds = 60;
    options.cookieJar = std::move(cookieJar);
    return HttpSession::create(std::move(options));
}

std::shared_ptr<AjaxProxy> AjaxProxy::create(Options options) {
    return std::shared_ptr<AjaxProxy>(new AjaxProxy(std::move(options)));
}

AjaxProxy::AjaxProxy(Options options) : m_options(std::move(options)), m_customHandler(m_options.customHosts) {}

void AjaxProxy::handleRequest(const ServerRequest& request, const HttpHeaders& headers,
                              std::shared_ptr<ResponseHandler> responseHandler) {
    const auto remote = remoteURL(request.url());
    if (!remote) {
        responseHandler->respond(ServerResponse::text("Missing Original URL", 404));
        return;
    }
    // remoteURL(for:) has checked that it parses and names a host.
    const std::string host = g_uri_get_host(parseUri(remote->c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS)).get());
    if (m_customHandler.handlesHost(host)) {
        // The native objects of custom hosts live on the main thread.
        mainqueue::post([self = shared_from_this(), remote = *remote, request, responseHandler] {
            self->m_customHandler.handle(remote, request, responseHandler);
        });
        return;
    }

    for (const auto& [name, value] : headers.fields()) {
        if (name.empty() || !isHeaderText(name) || !isHeaderText(value)) {
            responseHandler->respond(ServerResponse::text("Invalid headers", 400));
            return;
        }
    }
    HttpHeaders forwarded = headers;
    // The page-side script sends every request of the page's own origin with its cookies, so that
    // the session cookie reaches this server; it marks those for which the page itself asked for
    // no credentials, and they leave without any cookie.
    const bool omitCredentials = headers.find(kProxyComponent) == std::string(kOmitCredentialsMarker);
    forwarded.remove(kProxyComponent);
    forwarded.remove("Content-Length");
    forwarded.remove("Host");
    if (omitCredentials) {
        forwarded.remove("Cookie");
    } else if (auto cookies = forwarded.find("Cookie"); cookies && !m_options.sessionCookieName.empty()) {
        auto remaining = cookieHeaderWithout(*cookies, m_options.sessionCookieName);
        if (remaining) {
            forwarded.set("Cookie", *remaining);
        } else {
            forwarded.remove("Cookie");
        }
    }
    const std::string agent = forwarded.find("User-Agent").value_or("");
    if (!endsWith(agent, m_options.userAgent)) forwarded.set("User-Agent", agent + " " + m_options.userAgent);

    auto session = m_options.session;
    session->invoke([session, responseHandler = std::move(responseHandler), remote = *remote, method = request.method,
                     forwarded = std::move(forwarded), body = request.body, omitCredentials,
                     sessionCookieName = m_options.sessionCookieName]() mutable {
        // Made and released on the network thread only: its message must not end anywhere else.
        auto forwarding = std::make_shared<Forwarding>();
        forwarding->session = std::move(session);
        forwarding->responseHandler = std::move(responseHandler);
        forwarding->omitCredentials = omitCredentials;
        forwarding->sessionCookieName = std::move(sessionCookieName);
        forwarding->send(remote, method, forwarded, body);
    });
}

void AjaxProxy::respond(const RemoteAnswer& answer, const std::shared_ptr<ResponseHandler>& responseHandler) {
    bool headersAreText = true;
    for (const auto& [name, value] : answer.headers)
        headersAreText = headersAreText && isHeaderText(name) && isHeaderText(value);
    if (!answer.hasResponse || !headersAreText || answer.finalURL.empty()) {
        if (answer.bodyStream) answer.bodyStream->cancel();
        log::error("Invlaid headers: {}", answer.failure.empty() ? "the remote answer is not usable" : answer.failure);
        // The page's request must not stay open until it gives up.
        responseHandler->respond(ServerResponse::text("Bad Gateway: the remote server gave no usable answer", 502));
        return;
    }
    for (const auto& [name, value] : answer.headers) {
        // The body is passed on whole and decoded, so its coding, length and framing are the local
        // server's; the content type travels as the response's own.
        if (equalsIgnoringCase(name, "Content-Encoding") || equalsIgnoringCase(name, "Content-Length") ||
            equalsIgnoringCase(name, "Transfer-Encoding") || equalsIgnoringCase(name, "Content-Type")) {
            continue;
        }
        if (equalsIgnoringCase(name, "Set-Cookie")) {
            for (const auto& cookie : answer.localCookies) responseHandler->appendHeader("Set-Cookie", cookie);
            continue;
        }
        responseHandler->setHeader(name, value);
    }
    const int status = static_cast<int>(answer.status);
    ServerResponse response = answer.bodyStream ? ServerResponse::streamed(answer.bodyStream, answer.mimeType, status)
                              : answer.body     ? ServerResponse::data(*answer.body, answer.mimeType, status)
                                                : ServerResponse::text("", status);
    if (answer.bodyStream) response.streamLength = answer.bodyLength;
    responseHandler->respond(std::move(response));
}

}  // namespace pp
