/*
 * Runs HTTPS requests on libsoup's asynchronous API, each as a shared Transfer passed along by
 * send, onSent, readNext and onRead in turn. send builds and starts the message, onSent checks the
 * status and follows redirects by calling send again, and readNext and onRead pull the body chunk
 * by chunk until a read returns nothing. fetch, download and postForm differ only in their onChunk
 * and onEnd callbacks, which collect, write or count the body and turn the final status into the
 * caller's completion. All transfers of one client share its session, its cancellable and its
 * optional extra trust store. Cancelling that cancellable on destruction ends every pending send
 * or read without calling onEnd.
 */
#include "core/selfupdate/SecureHttpClient.h"

#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/TestPanels.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pp {
namespace {

// The count covers every hop of one transfer: the first five redirects are followed and a sixth
// fails with the redirects error.
constexpr int kMaximumRedirects = 5;
// This is the size asked for per asynchronous read; a read may return fewer bytes, and a read of
// zero bytes marks the end of the body.
constexpr gsize kChunkSize = 64 * 1024;
// This limits the body of a post's answer, which is only counted and never kept.
constexpr size_t kMaximumPostAnswer = 64 * 1024;

GUriPtr parseSecure(const std::string& url) {
    GUriPtr uri = parseUri(url.c_str(), G_URI_FLAGS_ENCODED);
    if (!uri) return nullptr;
    const char* scheme = g_uri_get_scheme(uri.get());
    const char* host = g_uri_get_host(uri.get());
    if (!scheme || g_ascii_strcasecmp(scheme, "https") != 0 || !host || !*host) return nullptr;
    return uri;
}

HttpError makeError(HttpErrorKind kind, std::string message, unsigned status = 0) {
    return HttpError{kind, status, std::move(message)};
}

// Accepts a certificate the system store rejected when it chains to the extra trusted authorities
// and names the host we asked for.
gboolean acceptWithExtraTrust(SoupMessage* message, GTlsCertificate* certificate, GTlsCertificateFlags, gpointer data) {
    // The user data is the extra authority database that send connects together with this handler.
    auto* trust = static_cast<GTlsDatabase*>(data);
    GUri* uri = soup_message_get_uri(message);
    // g_uri_get_port gives -1 when the address names no port, so the identity falls back to 443,
    // the https default.
    const int port = g_uri_get_port(uri);
    auto identity = GObjectPtr<GSocketConnectable>::adopt(
        g_network_address_new(g_uri_get_host(uri), static_cast<guint16>(port > 0 ? port : 443)));
    // Passing the identity makes the check cover the host name as well as the chain; any flag set
    // in the result rejects the certificate.
    const GTlsCertificateFlags flags =
        g_tls_database_verify_chain(trust, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity.get(),
                                    nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, nullptr);
    return flags == 0;
}

}  // namespace

bool isSecureAddress(const std::string& url) {
    return parseSecure(url) != nullptr;
}

struct SecureHttpClient::Transfer {
    GObjectPtr<SoupSession> session;
    GObjectPtr<GCancellable> cancellable;
    GObjectPtr<GTlsDatabase> extraTrust;
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string bodyContentType;
    GBytesPtr body;
    bool followRedirects = true;
    int redirects = 0;
    GObjectPtr<SoupMessage> message;
    GObjectPtr<GInputStream> stream;
    unsigned status = 0;
    // Takes one chunk of the body; an error stops the transfer.
    std::function<std::optional<HttpError>(const char*, size_t)> onChunk;
    // Called once with the status at the end of the body, or with the error.
    std::function<void(Result<unsigned, HttpError>)> onEnd;

    // Closing the stream first lets the connection go back to the session. Exchanging onEnd with
    // null turns any second finish into a no-op, so the caller is answered at most once.
    void finish(Result<unsigned, HttpError> result) {
        if (stream) g_input_stream_close(stream.get(), nullptr, nullptr);
        if (auto end = std::exchange(onEnd, nullptr)) end(std::move(result));
    }
};

namespace {

using TransferBox = std::shared_ptr<SecureHttpClient::Transfer>;

bool cancelled(const GErrorHolder& error) {
    return g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

void readNext(TransferBox transfer);
void send(TransferBox transfer);

void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    // Each asynchronous call allocates a box, and its callback frees it here through the
    // unique_ptr on every return path. The copied shared pointer keeps the transfer alive beyond
    // that.
    std::unique_ptr<TransferBox> box(static_cast<TransferBox*>(data));
    TransferBox transfer = *box;
    GErrorHolder error;
    GBytesPtr bytes(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out()));
    if (!bytes) {
        // A cancelled read comes from the client's destructor, so the transfer ends silently and
        // onEnd is never called.
        if (cancelled(error)) return;
        return transfer->finish(fail(makeError(HttpErrorKind::network, error.message())));
    }
    gsize size = 0;
    const auto* data_ = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    // A read of zero bytes is the end of the body; the status saved by onSent becomes the success
    // value.
    if (size == 0) return transfer->finish(transfer->status);
    // The chunk handler can refuse data, for instance a body grown past its limit. Its error ends
    // the transfer before another read is started.
    if (auto failure = transfer->onChunk(data_, size)) return transfer->finish(fail(std::move(*failure)));
    readNext(transfer);
}

void readNext(TransferBox transfer) {
    GInputStream* stream = transfer->stream.get();
    GCancellable* cancellable = transfer->cancellable.get();
    g_input_stream_read_bytes_async(stream, kChunkSize, G_PRIORITY_DEFAULT, cancellable, onRead,
                                    new TransferBox(std::move(transfer)));
}

void onSent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<TransferBox> box(static_cast<TransferBox*>(data));
    TransferBox transfer = *box;
    GErrorHolder error;
    auto stream = GObjectPtr<GInputStream>::adopt(soup_session_send_finish(SOUP_SESSION(source), result, error.out()));
    if (!stream) {
        if (cancelled(error)) return;
        return transfer->finish(fail(makeError(HttpErrorKind::network, error.message())));
    }
    SoupMessage* message = transfer->message.get();
    const unsigned status = soup_message_get_status(message);
    // When followRedirects is off, as for a post, a 3xx falls through to the non-success check
    // below and fails with its status.
    if (SOUP_STATUS_IS_REDIRECTION(status) && transfer->followRedirects) {
        // The redirect's own body is never read; closing it frees the connection before the next
        // hop.
        g_input_stream_close(stream.get(), nullptr, nullptr);
        const char* location = soup_message_headers_get_one(soup_message_get_response_headers(message), "Location");
        if (!location)
            return transfer->finish(fail(makeError(HttpErrorKind::httpStatus, "redirect without address", status)));
        if (++transfer->redirects > kMaximumRedirects) {
            return transfer->finish(fail(makeError(HttpErrorKind::redirects, "too many redirects", status)));
        }
        GUriPtr next(g_uri_parse_relative(soup_message_get_uri(message), location, G_URI_FLAGS_ENCODED, nullptr));
        if (!next) return transfer->finish(fail(makeError(HttpErrorKind::invalidAddress, "invalid redirect address")));
        GCharPtr text(g_uri_to_string(next.get()));
        transfer->url = text.get();
        return send(std::move(transfer));
    }
    // Any status outside 2xx ends the transfer with the status kept in the error, including a
    // redirect that is not followed.
    if (!SOUP_STATUS_IS_SUCCESSFUL(status)) {
        return transfer->finish(
            fail(makeError(HttpErrorKind::httpStatus, "HTTP status " + std::to_string(status), status)));
    }
    transfer->status = status;
    // The stream is kept on the transfer so that finish can close it at the end of the body or on
    // a chunk error.
    transfer->stream = std::move(stream);
    readNext(std::move(transfer));
}

void send(TransferBox transfer) {
    GUriPtr uri = parseSecure(transfer->url);
    if (!uri) {
        const bool parses = parseUri(transfer->url.c_str(), G_URI_FLAGS_ENCODED) != nullptr;
        return transfer->finish(fail(makeError(parses ? HttpErrorKind::insecureAddress : HttpErrorKind::invalidAddress,
                                               "not an https address: " + transfer->url)));
    }
    transfer->message = GObjectPtr<SoupMessage>::adopt(soup_message_new_from_uri(transfer->method.c_str(), uri.get()));
    SoupMessage* message = transfer->message.get();
    // Redirects are followed here, so each hop's scheme is checked before it is requested.
    soup_message_set_flags(message, SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* headers = soup_message_get_request_headers(message);
    // Replacing rather than appending means a header listed twice keeps its last value.
    for (const auto& [name, value] : transfer->headers)
        soup_message_headers_replace(headers, name.c_str(), value.c_str());
    if (transfer->body) {
        soup_message_set_request_body_from_bytes(message, transfer->bodyContentType.c_str(), transfer->body.get());
    }
    if (transfer->extraTrust) {
        // The handler is connected on each message, and every redirect hop builds a new message.
        g_signal_connect(message, "accept-certificate", G_CALLBACK(acceptWithExtraTrust), transfer->extraTrust.get());
    }
    SoupSession* session = transfer->session.get();
    GCancellable* cancellable = transfer->cancellable.get();
    // The heap box holds a reference to the transfer while the request runs; onSent takes it back
    // and frees it.
    soup_session_send_async(session, message, G_PRIORITY_DEFAULT, cancellable, onSent,
                            new TransferBox(std::move(transfer)));
}

}  // namespace

// A stalled request waits at most 60 seconds, and connections idle for 30 seconds are dropped.
SecureHttpClient::SecureHttpClient()
    : m_session(
          GObjectPtr<SoupSession>::adopt(soup_session_new_with_options("timeout", 60u, "idle-timeout", 30u, nullptr))),
      m_cancellable(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {
    if (const auto extra = testCertificateAuthorityFile()) {
        GErrorHolder error;
        // If the file cannot be loaded, m_extraTrust stays empty and only the system store is
        // used, after the warning below.
        m_extraTrust = GObjectPtr<GTlsDatabase>::adopt(g_tls_file_database_new(extra->c_str(), error.out()));
        if (!m_extraTrust)
            log::warning("Extra certificate authorities in {} are not usable: {}", extra->string(), error.message());
    }
}

SecureHttpClient::~SecureHttpClient() {
    // Every pending send or read then finishes with a cancelled error, which onSent and onRead
    // treat as a silent end.
    g_cancellable_cancel(m_cancellable.get());
}

void SecureHttpClient::start(std::shared_ptr<Transfer> transfer) {
    if (!isSecureAddress(transfer->url)) {
        // Refused before anything is sent; answered later so callers see one completion order.
        mainqueue::post([transfer, cancellable = m_cancellable] {
            // This transfer carries no session. send refuses its address before it needs one and
            // answers through finish. The captured cancellable outlives the client, so a client
            // destroyed in between drops the answer.
            if (!g_cancellable_is_cancelled(cancellable.get())) send(transfer);
        });
        return;
    }
    // Each transfer holds its own references, so the session and trust store stay alive until its
    // last callback.
    transfer->session = m_session;
    transfer->cancellable = m_cancellable;
    transfer->extraTrust = m_extraTrust;
    send(std::move(transfer));
}

void SecureHttpClient::fetch(const std::string& url, size_t maximumSize, FetchCompletion completion) {
    auto transfer = std::make_shared<Transfer>();
    transfer->url = url;
    auto body = std::make_shared<std::string>();
    // Both callbacks share the body string. With a limit of 100 bytes and 90 already kept, a
    // 20-byte chunk makes 110 and fails, and none of it is appended.
    transfer->onChunk = [body, maximumSize](const char* data, size_t size) -> std::optional<HttpError> {
        if (body->size() + size > maximumSize) return makeError(HttpErrorKind::tooLarge, "the answer is too large");
        body->append(data, size);
        return std::nullopt;
    };
    transfer->onEnd = [body, completion = std::move(completion)](Result<unsigned, HttpError> result) {
        // On success the status is dropped and only the collected body is passed on.
        if (!result) return completion(fail(result.error()));
        completion(std::move(*body));
    };
    start(std::move(transfer));
}

void SecureHttpClient::download(const std::string& url, const std::filesystem::path& destination,
                                uint64_t expectedLength, Progress progress, DownloadCompletion completion) {
    struct File {
        int descriptor = -1;
        uint64_t received = 0;
        ~File() {
            if (descriptor >= 0) ::close(descriptor);
        }
    };
    auto file = std::make_shared<File>();
    std::error_code ignored;
    // An existing file is removed first, since O_EXCL fails on anything already at the path, a
    // symbolic link included.
    std::filesystem::remove(destination, ignored);
    file->descriptor = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file->descriptor < 0) {
        const std::string reason = std::strerror(errno);
        HttpError error = makeError(HttpErrorKind::io, "cannot create " + destination.string() + ": " + reason);
        // A creation failure is answered later, like a refused address, and dropped if the client
        // was destroyed in between.
        return mainqueue::post([cancellable = m_cancellable, completion = std::move(completion), error] {
            if (!g_cancellable_is_cancelled(cancellable.get())) completion(fail(error));
        });
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->url = url;
    transfer->onChunk = [file, expectedLength, progress](const char* data, size_t size) -> std::optional<HttpError> {
        // With 1000 bytes expected and 990 written, a 64-byte chunk is refused before any of it is
        // written.
        if (file->received + size > expectedLength) {
            return makeError(HttpErrorKind::tooLarge, "the package is longer than announced");
        }
        while (size > 0) {
            const ssize_t written = ::write(file->descriptor, data, size);
            // An interrupted write is retried, and a partial write advances the data and the
            // count, then loops for the rest.
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0)
                return makeError(HttpErrorKind::io, std::string("cannot write the package: ") + std::strerror(errno));
            data += written;
            size -= static_cast<size_t>(written);
            file->received += static_cast<uint64_t>(written);
        }
        // Progress is reported once per chunk, after all of that chunk is written.
        if (progress) progress(file->received, expectedLength);
        return std::nullopt;
    };
    transfer->onEnd = [file, destination, expectedLength,
                       completion = std::move(completion)](Result<unsigned, HttpError> result) {
        Result<void, HttpError> outcome;
        if (!result)
            outcome = fail(result.error());
        else if (file->received != expectedLength) {
            outcome =
                fail(makeError(HttpErrorKind::truncated, "the package ended after " + std::to_string(file->received) +
                                                             " of " + std::to_string(expectedLength) + " bytes"));
        } else if (::fsync(file->descriptor) != 0) {
            outcome =
                fail(makeError(HttpErrorKind::io, std::string("cannot write the package: ") + std::strerror(errno)));
        }
        ::close(std::exchange(file->descriptor, -1));
        // Any failure removes the partial file, whether it came from the transfer or from the
        // checks above.
        if (!outcome) {
            std::error_code ignored;
            std::filesystem::remove(destination, ignored);
        }
        completion(std::move(outcome));
    };
    start(std::move(transfer));
}

void SecureHttpClient::postForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::vector<FormPart>& parts, PostCompletion completion) {
    // Parts are appended in their given order: file parts with their file name and content type,
    // plain fields with their text.
    const CPtr<SoupMultipart, soup_multipart_free> multipart(soup_multipart_new(SOUP_FORM_MIME_TYPE_MULTIPART));
    for (const FormPart& part : parts) {
        GBytesPtr data(g_bytes_new(part.data.data(), part.data.size()));
        if (part.fileName) {
            soup_multipart_append_form_file(multipart.get(), part.name.c_str(), part.fileName->c_str(),
                                            part.contentType.c_str(), data.get());
        } else {
            soup_multipart_append_form_string(multipart.get(), part.name.c_str(), part.data.c_str());
        }
    }
    const CPtr<SoupMessageHeaders, soup_message_headers_unref> partHeaders(
        soup_message_headers_new(SOUP_MESSAGE_HEADERS_MULTIPART));
    GBytes* body = nullptr;
    // Serializing puts the multipart Content-Type, with its boundary, into partHeaders. It also
    // hands out a body reference, which the transfer adopts below.
    soup_multipart_to_message(multipart.get(), partHeaders.get(), &body);
    auto transfer = std::make_shared<Transfer>();
    transfer->method = "POST";
    transfer->url = url;
    transfer->headers = headers;
    // A redirected post would go out again without the user's consent for the new address.
    transfer->followRedirects = false;
    transfer->body.reset(body);
    transfer->bodyContentType = soup_message_headers_get_one(partHeaders.get(), "Content-Type");
    auto received = std::make_shared<size_t>(0);
    // The answer is only counted; once the total passes 64 KiB the transfer fails as tooLarge.
    transfer->onChunk = [received](const char*, size_t size) -> std::optional<HttpError> {
        *received += size;
        if (*received > kMaximumPostAnswer) return makeError(HttpErrorKind::tooLarge, "the answer is too large");
        return std::nullopt;
    };
    transfer->onEnd = [completion = std::move(completion)](Result<unsigned, HttpError> result) {
        // The 2xx status itself is the success value.
        completion(std::move(result));
    };
    start(std::move(transfer));
}

}  // namespace pp
