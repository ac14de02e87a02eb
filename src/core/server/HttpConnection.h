#pragma once

// One accepted connection of the local web server: reads requests one after the other (HTTP/1.1
// keep-alive), checks Host and session, routes them, and writes the answers.
//
// Threads: everything runs on the one thread of the connection's I/O context; answers of callbacks
// come back through ServerCore::postIfRunning. closeNow() only while no I/O thread runs (the
// server stops). The acceptor reads whether a connection waits for a header, and may have it
// closed to make room, from its own thread (headerWait, claimForClosing, closeToMakeRoom).

#include "core/server/BodyStream.h"
#include "core/server/FileSliceBody.h"
#include "core/server/HttpTypes.h"
#include "core/server/RequestBody.h"
#include "core/server/ResponseHandler.h"
#include "core/server/ServerCore.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pp::server {

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    using Executor = boost::asio::io_context::executor_type;
    using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

    HttpConnection(std::shared_ptr<ServerCore> core, Socket socket);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    void start();
    void closeNow();

    // While the connection waits for a request header: whether it was kept alive after an answer,
    // and since when it waits (steady-clock ticks). Nothing while it reads or answers a request,
    // or once it is picked to be closed. Any thread.
    struct HeaderWait {
        bool keptAlive = false;
        std::chrono::steady_clock::rep since = 0;
    };
    std::optional<HeaderWait> headerWait() const;
    // Marks the connection as picked to be closed for a new one; false when it already was. Any
    // thread; ServerCore::claimConnectionToClose() calls it.
    bool claimForClosing();
    // Closes the connection, on its own thread, if it still waits for a request header then; one
    // that has sent a request meanwhile stays and counts against the cap again. Any thread.
    void closeToMakeRoom();

private:
    using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
    using Request = Parser::value_type;
    // Takes a body that is not held in memory into its unnamed file.
    using SpoolParser = boost::beast::http::request_parser<boost::beast::http::file_body>;
    enum class AfterWrite { keepAlive, close };
    enum class BodyKind { plain, data };

    void readNextRequest();
    void armReadTimer(std::chrono::milliseconds timeout);
    void disarmReadTimer();
    void onHeaderRead(boost::beast::error_code error);
    void readBody();
    void startReadingBody();
    void onBodyRead(boost::beast::error_code error);
    void answerReadError(boost::beast::error_code error);

    // The header of the request being read, whichever parser holds it.
    const boost::beast::http::request_header<>& requestHeader() const;
    bool hostAllowed(const Request& request) const;
    bool sessionAllowed(const Request& request) const;
    bool originAllowed(const Request& request) const;
    CrossOriginAccess crossOriginAccess() const;

    void dispatchToCallback(BodyKind kind);
    void serveWebapp(std::string_view rest);
    void writeServerResponse(std::optional<ServerResponse> response);
    void sendFile(OpenedFile file, const ServerResponse& reply);
    void sendError(boost::beast::http::status status, std::string_view text);
    void sendStream(const ServerResponse& reply);
    void takeStreamedBytes();
    void writeStreamedPiece(BodyStream::Piece piece);

    template <class Body>
    void send(boost::beast::http::response<Body>&& message);
    void onWritten(boost::beast::error_code error);
    void closeGracefully();
    void discardUntilClosed();

    std::shared_ptr<ServerCore> m_core;
    Socket m_socket;
    const Executor m_executor;
    boost::beast::flat_buffer m_buffer;
    std::optional<Parser> m_parser;
    // The request's body when it goes to a file instead of memory, and that file.
    std::optional<SpoolParser> m_spoolParser;
    FileDescriptor m_spoolFile;
    // The share of the bodies' memory budget that the body being read in memory holds.
    BodyReservation m_bodyReservation;

    // Facts of the request being answered.
    unsigned m_version = 11;
    boost::beast::http::verb m_method = boost::beast::http::verb::unknown;
    std::string m_range;
    AfterWrite m_afterWrite = AfterWrite::close;
    std::string m_decodedPath;
    std::shared_ptr<const RouteEntry> m_route;

    // The answer being written; it must live until the write completes.
    std::variant<std::monostate, boost::beast::http::response<boost::beast::http::string_body>,
                 boost::beast::http::response<boost::beast::http::empty_body>,
                 boost::beast::http::response<FileSliceBody>>
        m_response;
    // A body still being produced, written chunk by chunk as it arrives.
    struct StreamedAnswer {
        boost::beast::http::response<boost::beast::http::buffer_body> message;
        std::optional<boost::beast::http::response_serializer<boost::beast::http::buffer_body>> serializer;
        std::shared_ptr<BodyStream> stream;
        std::string bytes;  // the piece being written
    };
    std::unique_ptr<StreamedAnswer> m_streamed;
    std::optional<boost::asio::steady_timer> m_lingerTimer;
    // Ends a connection that takes too long for its request header (or sits idle between
    // requests) or for a body.
    boost::asio::steady_timer m_readTimer;
    bool m_readTimerArmed = false;
    bool m_answeredOne = false;
    std::size_t m_discarded = 0;
    // What headerWait() answers; read from the accepting thread. A zero time: not waiting.
    std::atomic<std::chrono::steady_clock::rep> m_headerWaitSince{0};
    std::atomic<bool> m_keptAlive{false};
    std::atomic<bool> m_closingForRoom{false};
};

}  // namespace pp::server
