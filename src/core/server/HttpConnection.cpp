#include "core/server/HttpConnection.h"

#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Settings.h"
#include "core/server/RequestRouting.h"
#include "core/server/ResponseHandler.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/stat.h>
#include <algorithm>

#include <chrono>
#include <cstring>
#include <limits>

namespace pp::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Generous for cookies and long URLs, small enough that a broken client cannot make us hold much.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// How long a connection that we close after an error answer may still send what it had queued.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerLimit = 1024 * 1024;
// Bodies up to this size may be read into memory (within the shared budget); larger ones go to a file.
constexpr std::uint64_t kBodyInMemoryLimit = 256 * 1024;

constexpr std::string_view kAllowCredentials = "Access-Control-Allow-Credentials";
constexpr std::string_view kAllowOrigin = "Access-Control-Allow-Origin";

std::string_view view(beast::string_view text) {
    return {text.data(), text.size()};
}
beast::string_view beastView(std::string_view text) {
    return {text.data(), text.size()};
}

// These fields frame the message; the server sets them itself from the body it sends.
bool isFramingField(std::string_view name) {
    return equalsIgnoringCase(name, "Content-Length") || equalsIgnoringCase(name, "Transfer-Encoding") ||
           equalsIgnoringCase(name, "Connection") || equalsIgnoringCase(name, "Keep-Alive");
}

// A line break inside a field would let its text start a field or message of its own.
bool isSafeFieldText(std::string_view text) {
    return text.find_first_of("\r\n") == std::string_view::npos;
}

template <class Body>
void applyReply(http::response<Body>& message, const ServerResponse& reply) {
    if (!reply.contentType.empty()) message.set(http::field::content_type, reply.contentType);
    bool contentTypeReplaced = false;
    for (const auto& [name, value] : reply.headers.fields()) {
        if (isFramingField(name) || !isSafeFieldText(name) || !isSafeFieldText(value)) continue;
        if (equalsIgnoringCase(name, "Content-Type")) {
            // A type among the extra headers wins over the response's own; one field only.
            if (!contentTypeReplaced) message.erase(http::field::content_type);
            contentTypeReplaced = true;
        }
        message.insert(beastView(name), value);
    }
}

template <class Body>
void setCrossOriginHeaders(http::response<Body>& message, CrossOriginAccess access) {
    if (access != CrossOriginAccess::debugging) return;
    message.set(beastView(kAllowCredentials), "true");
    message.set(beastView(kAllowOrigin), kCrossOrigin);
}

bool isDataRequest(const http::request<http::string_body>& request) {
    if (request.find(http::field::content_type) != request.end()) return true;
    if (request.find(http::field::content_length) != request.end()) return true;
    auto transferEncoding = request.find(http::field::transfer_encoding);
    return transferEncoding != request.end() && transferEncoding->value() == "chunked";
}

bool isHttpParseError(const beast::error_code& error) {
    return error.category() == beast::http::make_error_code(http::error::bad_target).category();
}

}  // namespace

HttpConnection::HttpConnection(std::shared_ptr<ServerCore> core, Socket socket)
    : m_core(std::move(core)),
      m_socket(std::move(socket)),
      m_executor(m_socket.get_executor()),
      m_readTimer(m_executor) {}

HttpConnection::~HttpConnection() {
    if (m_streamed) m_streamed->stream->cancel();
    m_core->untrack(this, m_closingForRoom.load());
}

void HttpConnection::start() {
    net::dispatch(m_executor, [self = shared_from_this()] { self->readNextRequest(); });
}

std::optional<HttpConnection::HeaderWait> HttpConnection::headerWait() const {
    if (m_closingForRoom.load(std::memory_order_acquire)) return std::nullopt;
    const auto since = m_headerWaitSince.load(std::memory_order_acquire);
    if (since == 0) return std::nullopt;
    return HeaderWait{m_keptAlive.load(std::memory_order_relaxed), since};
}

bool HttpConnection::claimForClosing() {
    return !m_closingForRoom.exchange(true, std::memory_order_acq_rel);
}

void HttpConnection::closeToMakeRoom() {
    m_core->postIfRunning(m_executor, [self = shared_from_this()] {
        if (self->m_headerWaitSince.load(std::memory_order_relaxed) != 0) return self->closeNow();
        self->m_closingForRoom.store(false, std::memory_order_release);
        self->m_core->closingForRoomEnded();
    });
}

void HttpConnection::closeNow() {
    m_headerWaitSince.store(0, std::memory_order_release);
    if (m_streamed) m_streamed->stream->cancel();
    beast::error_code ignored;
    if (m_lingerTimer) m_lingerTimer->cancel();
    disarmReadTimer();
    m_socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

void HttpConnection::armReadTimer(std::chrono::milliseconds timeout) {
    m_readTimerArmed = true;
    m_readTimer.expires_after(timeout);
    m_readTimer.async_wait([self = shared_from_this()](beast::error_code error) {
        // A timer cancelled after it had already fired still calls back without an error.
        if (error || !self->m_readTimerArmed) return;
        self->m_readTimerArmed = false;
        self->closeNow();
    });
}

void HttpConnection::disarmReadTimer() {
    m_readTimerArmed = false;
    m_readTimer.cancel();
}

void HttpConnection::readNextRequest() {
    m_spoolParser.reset();
    m_spoolFile.reset();
    m_bodyReservation = BodyReservation();
    m_parser.emplace();
    m_parser->header_limit(kHeaderLimit);
    // The route decides what body it takes, once the header has named it.
    m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    m_route.reset();
    // A silent or slow client is not served forever: the whole header must arrive in time.
    armReadTimer(m_answeredOne ? m_core->limits.idleTimeout + m_core->limits.headerTimeout
                               : m_core->limits.headerTimeout);
    // Until the header is complete the connection may be closed for a new one at the cap.
    m_keptAlive.store(m_answeredOne, std::memory_order_relaxed);
    m_headerWaitSince.store(
        std::max<std::chrono::steady_clock::rep>(1, std::chrono::steady_clock::now().time_since_epoch().count()),
        std::memory_order_release);
    http::async_read_header(
        m_socket, m_buffer, *m_parser,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->onHeaderRead(error); });
}

void HttpConnection::onHeaderRead(beast::error_code error) {
    m_headerWaitSince.store(0, std::memory_order_release);
    disarmReadTimer();
    if (error) return answerReadError(error);
    if (!m_core->isRunning()) return closeNow();

    const Request& request = m_parser->get();
    m_version = request.version();
    m_method = request.method();
    const bool bodyPending = !m_parser->is_done();
    // A body that we do not read would be taken for the next request, so such a connection ends
    // with this answer.
    m_afterWrite = request.keep_alive() && !bodyPending ? AfterWrite::keepAlive : AfterWrite::close;
    auto range = request.find(http::field::range);
    m_range = range == request.end() ? std::string() : std::string(range->value());

    if (!hostAllowed(request) || !sessionAllowed(request) || !originAllowed(request)) {
        return sendError(http::status::forbidden, "Forbidden");
    }

    const std::string_view target = view(request.target());
    if (target.empty() || target.front() != '/') return sendError(http::status::bad_request, "Bad Request");
    auto decodedPath = percentDecodePath(splitTarget(target).path);
    if (!decodedPath) return sendError(http::status::bad_request, "Bad Request");
    auto route = routeOf(*decodedPath);
    if (!route) return sendError(http::status::not_found, "Not Found");

    if (auto entry = m_core->findRoute(route->component)) {
        m_route = std::move(entry);
        m_decodedPath = std::move(*decodedPath);
        if (!isDataRequest(request)) return dispatchToCallback(BodyKind::plain);
        if (!bodyPending) return dispatchToCallback(BodyKind::data);
        // Only a route that takes a body has one read, and never more than it takes; for the
        // others the connection ends with the answer, the body unread.
        if (m_route->bodyLimit == 0) return dispatchToCallback(BodyKind::plain);
        if (const auto length = m_parser->content_length(); length && *length > m_route->bodyLimit) {
            return sendError(http::status::payload_too_large, "Payload Too Large");
        }
        m_parser->body_limit(m_route->bodyLimit);
        m_afterWrite = request.keep_alive() ? AfterWrite::keepAlive : AfterWrite::close;
        return readBody();
    }
    if (route->component == "_webapp") return serveWebapp(route->rest);
    sendError(http::status::not_found, "Not Found");
}

void HttpConnection::readBody() {
    // A small body of announced length is read into memory while the budget that all requests
    // share allows it; any other goes to an unnamed file as it arrives, so that neither a large
    // body nor many at once are held in memory.
    const auto length = m_parser->content_length();
    const bool inMemory = length && *length <= kBodyInMemoryLimit && m_core->bodyBudget->reserve(*length);
    if (inMemory) {
        m_bodyReservation = BodyReservation(m_core->bodyBudget, *length);
    } else {
        auto file = createUnnamedFile(m_core->bodyDirectory);
        if (!file) {
            log::error("Local web server cannot keep a request body: {}", std::strerror(file.error()));
            m_afterWrite = AfterWrite::close;  // the body stays unread
            return sendError(http::status::internal_server_error, "Internal Server Error");
        }
        m_spoolFile = std::move(file).value();
        const std::uint64_t limit = m_route->bodyLimit;
        m_spoolParser.emplace(std::move(*m_parser));
        m_parser.reset();
        m_spoolParser->body_limit(limit);
        beast::error_code error;
        beast::file_posix spool;
        spool.native_handle(::fcntl(m_spoolFile.get(), F_DUPFD_CLOEXEC, 0));
        m_spoolParser->get().body().reset(std::move(spool), error);
        if (error || !m_spoolParser->get().body().is_open()) {
            log::error("Local web server cannot keep a request body: {}", error.message());
            m_afterWrite = AfterWrite::close;
            return sendError(http::status::internal_server_error, "Internal Server Error");
        }
    }
    armReadTimer(m_core->limits.bodyTimeout);
    const auto& request = requestHeader();
    auto expect = request.find(http::field::expect);
    if (expect != request.end() && beast::iequals(expect->value(), "100-continue")) {
        // Clients that ask first would otherwise wait a while before they send the body.
        auto& interim = m_response.emplace<http::response<http::empty_body>>(http::status::continue_, m_version);
        http::async_write(m_socket, interim, [self = shared_from_this()](beast::error_code error, std::size_t) {
            self->m_response = std::monostate{};
            if (error) return self->closeNow();
            self->startReadingBody();
        });
        return;
    }
    startReadingBody();
}

void HttpConnection::startReadingBody() {
    auto done = [self = shared_from_this()](beast::error_code error, std::size_t) { self->onBodyRead(error); };
    if (m_spoolParser) return http::async_read(m_socket, m_buffer, *m_spoolParser, std::move(done));
    http::async_read(m_socket, m_buffer, *m_parser, std::move(done));
}

const http::request_header<>& HttpConnection::requestHeader() const {
    if (m_spoolParser) return m_spoolParser->get();
    return m_parser->get();
}

void HttpConnection::onBodyRead(beast::error_code error) {
    disarmReadTimer();
    if (error) return answerReadError(error);
    if (!m_core->isRunning()) return closeNow();
    dispatchToCallback(BodyKind::data);
}

void HttpConnection::answerReadError(beast::error_code error) {
    if (error == net::error::operation_aborted) return;
    if (!isHttpParseError(error) || error == http::error::end_of_stream || error == http::error::partial_message) {
        // The peer went away or the socket failed; there is nobody to answer.
        return closeNow();
    }
    m_version = 11;
    m_method = http::verb::unknown;
    m_afterWrite = AfterWrite::close;
    if (error == http::error::header_limit) {
        return sendError(http::status::request_header_fields_too_large, "Request Header Fields Too Large");
    }
    if (error == http::error::body_limit) return sendError(http::status::payload_too_large, "Payload Too Large");
    log::debug("Local web server refused a malformed request: {}", error.message());
    sendError(http::status::bad_request, "Bad Request");
}

bool HttpConnection::hostAllowed(const Request& request) const {
    // Pages of other sites that resolve their own name to 127.0.0.1 (DNS rebinding) send their
    // own name as Host, so only our exact address is accepted.
    auto hosts = request.equal_range(http::field::host);
    if (hosts.first == hosts.second || std::next(hosts.first) != hosts.second) return false;
    return hosts.first->value() == m_core->expectedHost;
}

CrossOriginAccess HttpConnection::crossOriginAccess() const {
    const bool debugging = m_core->settings && m_core->settings->boolValue(settings::kEnableDebugging);
    return debugging ? CrossOriginAccess::debugging : CrossOriginAccess::refused;
}

bool HttpConnection::originAllowed(const Request& request) const {
    // Pages of other origins (another loopback port included, which shares the session cookie's
    // host) neither read nor write through this server: browsers name the page's origin in every
    // request that could change something and in every request that could read the answer.
    auto origins = request.equal_range(http::field::origin);
    if (origins.first == origins.second) return true;
    if (std::next(origins.first) != origins.second) return false;
    const auto origin = view(origins.first->value());
    if (origin == m_core->ownOrigin) return true;
    if (origin == kCrossOrigin && crossOriginAccess() == CrossOriginAccess::debugging) return true;
    log::debug("Local web server refused a request of the origin {}", origin);
    return false;
}

bool HttpConnection::sessionAllowed(const Request& request) const {
    auto cookies = request.equal_range(http::field::cookie);
    for (auto it = cookies.first; it != cookies.second; ++it) {
        if (cookieHeaderContains(view(it->value()), m_core->sessionCookieName, m_core->sessionCookieValue)) return true;
    }
    auto origin = request.find(http::field::origin);
    if (origin != request.end() && origin->value() == kCrossOrigin && m_core->settings &&
        m_core->settings->boolValue(settings::kEnableDebugging)) {
        return true;
    }
    return false;
}

void HttpConnection::dispatchToCallback(BodyKind kind) {
    const auto& message = requestHeader();
    auto request = std::make_shared<ServerRequest>();
    request->method = std::string(message.method_string());
    request->target = std::string(message.target());
    request->query = std::string(splitTarget(view(message.target())).query);
    request->path = std::move(m_decodedPath);
    for (const auto& field : message) {
        request->headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    if (kind == BodyKind::data && m_spoolParser) {
        struct stat status {};
        if (::fstat(m_spoolFile.get(), &status) != 0)
            return sendError(http::status::internal_server_error, "Internal Server Error");
        m_spoolParser.reset();  // closes the parser's own descriptor of the file
        request->body = RequestBody::inFile(std::move(m_spoolFile), static_cast<std::uint64_t>(status.st_size));
    } else if (kind == BodyKind::data) {
        request->body = RequestBody::reserved(std::move(m_parser->get().body()), std::move(m_bodyReservation));
    }
    const auto route = routeOf(request->path);
    std::string rest(route ? route->rest : std::string_view());

    auto handler = std::make_shared<ResponseHandler>(
        [core = m_core, self = shared_from_this()](std::optional<ServerResponse> response) {
            auto stream = response ? response->stream : nullptr;
            const bool posted = core->postIfRunning(self->m_executor, [self, response = std::move(response)]() mutable {
                self->writeServerResponse(std::move(response));
            });
            // Nobody will take a body that is still coming; its producer must stop.
            if (!posted && stream) stream->cancel();
        },
        crossOriginAccess());
    auto entry = std::move(m_route);
    if (entry->thread == CallbackThread::server) {
        entry->callback(*request, rest, request->headers, std::move(handler));
        return;
    }
    mainqueue::post([entry = std::move(entry), request = std::move(request), rest = std::move(rest),
                     handler = std::move(handler)] { entry->callback(*request, rest, request->headers, handler); });
}

void HttpConnection::serveWebapp(std::string_view rest) {
    // HEAD answers as GET would, without the body (send() leaves it out).
    if (m_method != http::verb::get && m_method != http::verb::head) {
        return sendError(http::status::method_not_allowed, "Method Not Allowed");
    }
    const std::filesystem::path& root = m_core->webappRoot;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (root.empty() || rest.empty()) return sendError(http::status::not_found, "Not Found");

    // The resolved file, symbolic links included, must stay inside the directory. The kernel
    // checks that in the open itself; what it cannot decide is checked on the canonical path.
    std::optional<OpenedFile> opened;
    BeneathResult beneath = BeneathResult::undecided;
    const std::string relative(rest);
    if (m_core->webappRootDescriptor.valid()) {
        beneath = openRegularFileBeneath(m_core->webappRootDescriptor.get(), relative.c_str(), opened);
    }
    if (beneath == BeneathResult::missing) return sendError(http::status::not_found, "Not Found");
    if (beneath == BeneathResult::undecided) {
        std::error_code error;
        const std::filesystem::path file = std::filesystem::canonical(root / relative, error);
        if (error || !isInsideDirectory(file, root)) return sendError(http::status::not_found, "Not Found");
        opened = openRegularFile(file);
        if (!opened) return sendError(http::status::not_found, "Not Found");
    }

    ServerResponse reply;
    reply.contentType = contentTypeForPath(relative);
    reply.headers.add("Cache-Control", "max-age=0");
    sendFile(std::move(*opened), reply);
}

void HttpConnection::writeServerResponse(std::optional<ServerResponse> response) {
    if (!response || response->status < 200 || response->status > 999) {
        return sendError(http::status::internal_server_error, "Internal Server Error");
    }
    // A callback answers one request; whether a body follows was decided when it was read.
    if (response->stream) return sendStream(*response);
    if (response->openedFile && response->openedFile->valid()) {
        // Our own duplicate: the response may have copies that still hold theirs.
        FileDescriptor descriptor(::fcntl(response->openedFile->get(), F_DUPFD_CLOEXEC, 0));
        struct stat status {};
        if (!descriptor.valid() || ::fstat(descriptor.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
            return sendError(http::status::not_found, "Not Found");
        }
        return sendFile(OpenedFile{std::move(descriptor), static_cast<std::uint64_t>(status.st_size)}, *response);
    }
    if (response->file) {
        auto opened = openRegularFile(*response->file);
        if (!opened) return sendError(http::status::not_found, "Not Found");
        return sendFile(std::move(*opened), *response);
    }
    if (response->status == 204 || response->status == 304) {
        http::response<http::empty_body> message(static_cast<http::status>(response->status), m_version);
        applyReply(message, *response);
        return send(std::move(message));
    }
    http::response<http::string_body> message(static_cast<http::status>(response->status), m_version);
    applyReply(message, *response);
    message.body() = std::move(response->body);
    send(std::move(message));
}

void HttpConnection::sendFile(OpenedFile file, const ServerResponse& reply) {
    ByteRange range;
    if (reply.status == 200 && m_method == http::verb::get && !m_range.empty()) {
        range = parseByteRange(m_range, file.size);
    }
    if (range.kind == ByteRange::Kind::unsatisfiable) {
        http::response<http::string_body> message(http::status::range_not_satisfiable, m_version);
        applyReply(message, reply);
        setCrossOriginHeaders(message, crossOriginAccess());
        message.set(http::field::content_range, "bytes */" + std::to_string(file.size));
        return send(std::move(message));
    }
    http::response<FileSliceBody> message(static_cast<http::status>(reply.status), m_version);
    applyReply(message, reply);
    message.set(http::field::accept_ranges, "bytes");
    auto& body = message.body();
    body.descriptor = std::move(file.descriptor);
    if (range.kind == ByteRange::Kind::partial) {
        message.result(http::status::partial_content);
        message.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.first + range.length - 1) + "/" +
                                                    std::to_string(file.size));
        body.offset = range.first;
        body.length = range.length;
    } else {
        body.length = file.size;
    }
    send(std::move(message));
}

void HttpConnection::sendError(http::status status, std::string_view text) {
    http::response<http::string_body> message(status, m_version);
    message.set(http::field::content_type, "text/plain; charset=utf-8");
    setCrossOriginHeaders(message, crossOriginAccess());
    if (status == http::status::method_not_allowed) message.set(http::field::allow, "GET, HEAD");
    message.body() = std::string(text);
    send(std::move(message));
}

void HttpConnection::sendStream(const ServerResponse& reply) {
    auto streamed = std::make_unique<StreamedAnswer>();
    streamed->stream = reply.stream;
    auto& message = streamed->message;
    message.result(static_cast<http::status>(reply.status));
    message.version(m_version);
    applyReply(message, reply);
    const bool hasBody = m_method != http::verb::head && reply.status != 204 && reply.status != 304;
    if (!hasBody) {
        reply.stream->cancel();
        http::response<http::empty_body> head(std::move(message.base()));
        return send(std::move(head));
    }
    if (reply.streamLength) {
        message.content_length(*reply.streamLength);
    } else if (m_version >= 11) {
        message.chunked(true);
    } else {
        // Without chunks the end of the body is the end of the connection.
        m_afterWrite = AfterWrite::close;
    }
    message.keep_alive(m_afterWrite == AfterWrite::keepAlive);
    message.body().data = nullptr;
    message.body().more = true;
    streamed->serializer.emplace(message);
    m_streamed = std::move(streamed);
    http::async_write_header(m_socket, *m_streamed->serializer,
                             [self = shared_from_this()](beast::error_code error, std::size_t) {
                                 if (error) return self->closeNow();
                                 self->takeStreamedBytes();
                             });
}

void HttpConnection::takeStreamedBytes() {
    m_streamed->stream->take([core = m_core, self = shared_from_this()](BodyStream::Piece piece) {
        core->postIfRunning(self->m_executor,
                            [self, piece = std::move(piece)]() mutable { self->writeStreamedPiece(std::move(piece)); });
    });
}

void HttpConnection::writeStreamedPiece(BodyStream::Piece piece) {
    if (!m_streamed) return;
    if (piece.end == BodyStream::End::failed || piece.end == BodyStream::End::cancelled) {
        // The answer cannot be completed; a client must not take the part for the whole.
        m_streamed.reset();
        return closeNow();
    }
    auto& body = m_streamed->message.body();
    m_streamed->bytes = std::move(piece.bytes);
    body.data = m_streamed->bytes.empty() ? nullptr : m_streamed->bytes.data();
    body.size = m_streamed->bytes.size();
    body.more = piece.end == BodyStream::End::none;
    http::async_write(m_socket, *m_streamed->serializer,
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                          // The serializer asks for the next buffer once it has written this one.
                          if (error == http::error::need_buffer) error = {};
                          if (error) return self->closeNow();
                          if (self->m_streamed->message.body().more) return self->takeStreamedBytes();
                          self->m_streamed.reset();
                          self->onWritten(error);
                      });
}

template <class Body>
void HttpConnection::send(http::response<Body>&& message) {
    message.version(m_version);
    message.keep_alive(m_afterWrite == AfterWrite::keepAlive);
    if constexpr (!std::is_same_v<Body, http::empty_body>) message.prepare_payload();
    if (m_method == http::verb::head && !std::is_same_v<Body, http::empty_body>) {
        // The header tells the length of the body that a GET would have had; no body follows.
        http::response<http::empty_body> head(std::move(message.base()));
        return send(std::move(head));
    }
    auto& stored = m_response.emplace<http::response<Body>>(std::move(message));
    http::async_write(m_socket, stored,
                      [self = shared_from_this()](beast::error_code error, std::size_t) { self->onWritten(error); });
}

void HttpConnection::onWritten(beast::error_code error) {
    m_response = std::monostate{};
    if (error) return closeNow();
    if (m_afterWrite == AfterWrite::close) return closeGracefully();
    m_answeredOne = true;
    readNextRequest();
}

void HttpConnection::closeGracefully() {
    // Closing with unread input would reset the connection and could destroy the answer before
    // the client has read it; so send our end first and read what still comes for a moment.
    beast::error_code ignored;
    m_socket.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    m_lingerTimer.emplace(m_executor);
    m_lingerTimer->expires_after(kLingerTime);
    m_lingerTimer->async_wait([self = shared_from_this()](beast::error_code error) {
        if (error != net::error::operation_aborted) self->closeNow();
    });
    m_buffer.clear();
    discardUntilClosed();
}

void HttpConnection::discardUntilClosed() {
    // Reading into the same prepared area again and again throws the bytes away.
    m_socket.async_read_some(m_buffer.prepare(16 * 1024),
                             [self = shared_from_this()](beast::error_code error, std::size_t count) {
                                 self->m_discarded += count;
                                 if (error || self->m_discarded > kLingerLimit || !self->m_core->isRunning()) {
                                     return self->closeNow();
                                 }
                                 self->discardUntilClosed();
                             });
}

}  // namespace pp::server
