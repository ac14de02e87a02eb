/*
 * Moves files over HTTP with libsoup and unpacks zip downloads. Each transfer is a job object held
 * by shared pointers: the caller's thread builds it, the session's network thread makes and sends
 * the message, and the job travels through the asynchronous callbacks as user data. Downloads
 * stream into a hidden partial file beside the destination, which is renamed into place only on
 * success. Uploads send either a multipart form, built in memory or in a temporary file, or the
 * raw bytes of a PUT. Progress and completions are posted to the main queue, and a
 * `TransferRequest` lets the caller cancel a job in flight.
 */
#include "core/transfer/FileTransfer.h"

#include "base/FileMove.h"
#include "base/FileRead.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "core/transfer/ArchiveExtraction.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace pp {
namespace {

namespace fs = std::filesystem;

// Forms up to this size are built in memory, larger ones in a temporary file.
constexpr std::size_t kMultipartMemoryThreshold = 10'000'000;
// Size of each read of a response body; the download buffer is allocated once at this size and
// reused for every read.
constexpr std::size_t kReadChunk = 64 * 1024;

// Any 2xx counts as success: 204 passes, while a 304 or 404 ends the transfer with
// `httpStatusError`.
bool isSuccessStatus(unsigned status) {
    return status >= 200 && status <= 299;
}

// A cancelled operation maps to `httpCancelled`; every other transport error becomes
// `httpConnectionFailure`.
GeneralError errorFor(const GError* error) {
    return isCancellation(error) ? GeneralError::httpCancelled : GeneralError::httpConnectionFailure;
}

// Only visible ASCII (above space, below DEL) passes, so spaces, control bytes and any non-ASCII
// byte fail. An empty string passes, which lets a missing query through as "".
bool isPlainRequestText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// A message for `url` and `method`, or null when the URL cannot be used. The request target is
// the path and query exactly as written: parsing normalises escapes ("%2b" to "%2B", "%7E" to
// "~"), which breaks the signatures of pre-signed addresses, so the parsed address only checks
// the text and gives the scheme, host and port.
GObjectPtr<SoupMessage> makeMessage(const char* method, const std::string& url) {
    GErrorHolder error;
    const GUriPtr uri = parseUri(url.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS), error.out());
    // An unparsable URL gives no message; the callers then report `httpConnectionFailure`.
    if (!uri) return {};
    const auto target = requestTarget(url);
    // With no target found, or one holding characters outside the plain range, the message falls
    // back to the parsed (normalised) address.
    if (!target || !isPlainRequestText(target->path) || !isPlainRequestText(target->query.value_or(""))) {
        return GObjectPtr<SoupMessage>::adopt(soup_message_new_from_uri(method, uri.get()));
    }
    // Rebuilds the address from the parsed parts with the path and query exactly as written. An
    // empty path becomes "/" and the fragment is left out.
    const GUriPtr exact(g_uri_build_with_user(
        GUriFlags(SOUP_HTTP_URI_FLAGS), g_uri_get_scheme(uri.get()), g_uri_get_user(uri.get()),
        g_uri_get_password(uri.get()), g_uri_get_auth_params(uri.get()), g_uri_get_host(uri.get()),
        g_uri_get_port(uri.get()), target->path.empty() ? "/" : target->path.c_str(),
        target->query ? target->query->c_str() : nullptr, nullptr));
    return GObjectPtr<SoupMessage>::adopt(soup_message_new_from_uri(method, exact.get()));
}

// Percent-escapes the characters that would end a quoted form-data name.
std::string quotedFormName(const std::string& name) {
    // Every other character is copied unchanged, so "a\"b" becomes "a%22b" and "x\r\ny" becomes
    // "x%0D%0Ay".
    std::string result;
    for (char character : name) {
        switch (character) {
            case '"': result += "%22"; break;
            case '\r': result += "%0D"; break;
            case '\n': result += "%0A"; break;
            default: result += character;
        }
    }
    return result;
}

}  // namespace

std::optional<RequestTarget> requestTarget(std::string_view url) {
    const size_t schemeEnd = url.find("://");
    // Without "://" there is no target, and `makeMessage` uses the parsed address.
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    const std::string_view rest = url.substr(0, url.find('#')).substr(schemeEnd + 3);
    // When neither '/' nor '?' occurs, both finds are npos and so is their minimum, giving an
    // empty target.
    const size_t authorityEnd = std::min(rest.find('/'), rest.find('?'));
    RequestTarget target;
    if (authorityEnd == std::string_view::npos) return target;
    const std::string_view pathAndQuery = rest.substr(authorityEnd);
    const size_t question = pathAndQuery.find('?');
    target.path = std::string(pathAndQuery.substr(0, question));
    if (question != std::string_view::npos) target.query = std::string(pathAndQuery.substr(question + 1));
    return target;
}

// MARK: - TransferRequest

TransferRequest::TransferRequest(std::shared_ptr<NetworkThread> thread)
    : m_thread(std::move(thread)), m_cancellable(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {}

TransferRequest::~TransferRequest() = default;

void TransferRequest::cancel() {
    // Set at once on the caller's thread, so completions that check `isCancelled` see it even
    // before the network thread has emitted the signal.
    m_cancelled = true;
    // libsoup reacts to the cancellable's signal on the thread that emits it, so it is emitted on
    // the network thread.
    m_thread->invoke([cancellable = m_cancellable] { g_cancellable_cancel(cancellable.get()); });
}

// MARK: - Jobs

struct FileTransfer::DownloadJob {
    std::shared_ptr<HttpSession> session;
    std::shared_ptr<TransferRequest> request;
    GObjectPtr<SoupMessage> message;
    GObjectPtr<GInputStream> stream;
    std::string url;
    fs::path destination;
    // Empty until the temporary file exists and again after it is renamed into place, so the
    // destructor never deletes the finished destination.
    fs::path partialFile;
    std::FILE* output = nullptr;
    std::vector<char> buffer = std::vector<char>(kReadChunk);
    // -1 means the length is unknown; progress is only reported during the transfer when it is
    // above 0.
    goffset expected = -1;
    goffset received = 0;
    // Progress is posted only when the whole permille grows, so a download posts at most 1001
    // updates however many reads it takes.
    int lastReportedPermille = -1;
    FractionProgress progress;
    TransferCompletion completion;

    // Runs when the last holder drops the job, on any path: it closes the file if still open and
    // deletes a partial file that was never moved into place.
    ~DownloadJob() {
        if (output) std::fclose(output);
        if (!partialFile.empty()) {
            std::error_code ignored;
            fs::remove(partialFile, ignored);
        }
    }

    void reportProgress(double fraction) {
        if (!progress) return;
        // Truncates: a fraction of 0.4567 gives 456, and it is posted only if 456 is above the
        // last value posted.
        int permille = static_cast<int>(fraction * 1000.0);
        if (permille <= lastReportedPermille) return;
        lastReportedPermille = permille;
        mainqueue::post([progress = progress, fraction] { progress(fraction); });
    }

    // Ends the job once: on failure the partial file goes; the completion runs on the main queue.
    void finish(std::optional<GeneralError> result, const std::string& description) {
        if (output) {
            std::fclose(output);
            output = nullptr;
        }
        // A request cancelled after its last read still counts as cancelled; the partial file then
        // stays unrenamed and the destructor removes it.
        if (!result && request->isCancelled()) result = GeneralError::httpCancelled;
        if (!result) {
            std::error_code error;
            // The partial file sits in the destination's directory, so this is a single rename
            // that replaces an existing file of that name.
            fs::rename(partialFile, destination, error);
            if (error) {
                result = GeneralError::httpConnectionFailure;
                log::error("Download error: cannot move the file into place: {}", error.message());
            } else {
                partialFile.clear();
                // Makes sure the caller sees 1.0 even when the length was unknown or the reads
                // never reached it.
                if (lastReportedPermille < 1000) reportProgress(1.0);
            }
        } else {
            log::error("Download error: {}", description);
        }
        // Closes the stream without waiting for or handling the result.
        if (stream) g_input_stream_close_async(stream.get(), G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
        mainqueue::post([completion = std::move(completion), result] { completion(result); });
    }
};

struct FileTransfer::UploadJob {
    std::shared_ptr<HttpSession> session;
    std::shared_ptr<TransferRequest> request;
    GObjectPtr<SoupMessage> message;
    // Byte counts kept as doubles because that is how they are handed to `ByteProgress`.
    double sent = 0;
    double total = 0;
    ByteProgress progress;
    TransferCompletion completion;
};

// MARK: - FileTransfer

FileTransfer::FileTransfer(Options options) : m_options(std::move(options)) {
    // One session, built from these options, is shared by every job of this transfer.
    HttpSessionOptions sessionOptions;
    sessionOptions.userAgent = m_options.userAgent;
    sessionOptions.timeoutSeconds = m_options.timeoutSeconds;
    sessionOptions.cookieJar = m_options.cookieJar;
    sessionOptions.extraCertificateAuthorityFile = m_options.extraCertificateAuthorityFile;
    m_session = HttpSession::create(std::move(sessionOptions));
}

FileTransfer::~FileTransfer() = default;

std::shared_ptr<TransferRequest> FileTransfer::downloadFile(const std::string& url, const fs::path& destination,
                                                            const std::optional<HeaderFields>& headers,
                                                            std::optional<std::string> body, FractionProgress progress,
                                                            TransferCompletion completion) {
    // The request exists before anything runs on the network thread, so the caller can cancel at
    // once.
    auto request = std::make_shared<TransferRequest>(m_session->thread());
    auto job = std::make_shared<DownloadJob>();
    job->session = m_session;
    job->request = request;
    job->url = url;
    job->destination = destination;
    job->progress = std::move(progress);
    job->completion = std::move(completion);
    // Everything that touches the message happens on the network thread; a body turns the request
    // into a POST, otherwise it is a GET.
    m_session->invoke([session = m_session, job, headers, body = std::move(body)]() mutable {
        job->message = makeMessage(body ? SOUP_METHOD_POST : SOUP_METHOD_GET, job->url);
        if (!job->message) {
            job->finish(GeneralError::httpConnectionFailure, "invalid URL " + job->url);
            return;
        }
        SoupMessageHeaders* requestHeaders = soup_message_get_request_headers(job->message.get());
        if (body) setRequestBody(job->message.get(), nullptr, *body);
        if (headers) {
            // Replace, so a caller's header overrides one of the same name already on the message.
            for (const auto& [name, value] : *headers)
                soup_message_headers_replace(requestHeaders, name.c_str(), value.c_str());
        }
        startDownload(session, job);
    });
    return request;
}

void FileTransfer::startDownload(const std::shared_ptr<HttpSession>& session, std::shared_ptr<DownloadJob> job) {
    session->prepare(job->message.get());
    // The job goes in as user data and is taken back by `fromUserData` in the callback, which
    // keeps it alive while the request is in flight.
    soup_session_send_async(
        session->session(), job->message.get(), G_PRIORITY_DEFAULT, job->request->cancellable(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto job = fromUserData<DownloadJob>(data);
            GErrorHolder error;
            job->stream =
                GObjectPtr<GInputStream>::adopt(soup_session_send_finish(SOUP_SESSION(source), result, error.out()));
            if (!job->stream) {
                job->finish(errorFor(error.get()), error.message());
                return;
            }
            unsigned status = soup_message_get_status(job->message.get());
            if (!isSuccessStatus(status)) {
                job->finish(GeneralError::httpStatusError,
                            "Response status code was unacceptable: " + std::to_string(status));
                return;
            }
            std::error_code directoryError;
            // The error is ignored here; a directory that could not be made shows up as the
            // failure of `g_mkstemp_full` below.
            fs::create_directories(job->destination.parent_path(), directoryError);
            // For a destination "/d/a.pdf" the pattern is "/d/.a.pdf.part-XXXXXX";
            // `g_mkstemp_full` replaces the Xs in place, which is why `pattern` is stored only
            // after the call.
            std::string pattern =
                (job->destination.parent_path() / ("." + job->destination.filename().string() + ".part-XXXXXX"))
                    .string();
            int descriptor = g_mkstemp_full(pattern.data(), O_WRONLY, 0644);
            if (descriptor < 0) {
                job->finish(GeneralError::httpConnectionFailure,
                            "cannot create a file beside " + job->destination.string());
                return;
            }
            job->partialFile = pattern;
            job->output = fdopen(descriptor, "wb");
            SoupMessageHeaders* headers = soup_message_get_response_headers(job->message.get());
            // A content coding makes the length that of the coded body; then the fraction is unknown.
            if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
                !soup_message_headers_get_one(headers, "Content-Encoding")) {
                job->expected = soup_message_headers_get_content_length(headers);
            }
            readNext(job);
        },
        toUserData(job));
}

// Only one read is outstanding at a time: each callback writes its chunk before starting the next
// read, so reusing the single buffer is sound.
void FileTransfer::readNext(std::shared_ptr<DownloadJob> job) {
    g_input_stream_read_async(
        job->stream.get(), job->buffer.data(), job->buffer.size(), G_PRIORITY_DEFAULT, job->request->cancellable(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto job = fromUserData<DownloadJob>(data);
            GErrorHolder error;
            gssize count = g_input_stream_read_finish(G_INPUT_STREAM(source), result, error.out());
            if (count < 0) {
                job->finish(errorFor(error.get()), error.message());
                return;
            }
            // A zero count is the end of the stream; flushing first makes a write error surface
            // before the file is renamed into place.
            if (count == 0) {
                if (std::fflush(job->output) != 0) {
                    job->finish(GeneralError::httpConnectionFailure, "cannot write " + job->partialFile.string());
                    return;
                }
                job->finish(std::nullopt, {});
                return;
            }
            if (std::fwrite(job->buffer.data(), 1, static_cast<std::size_t>(count), job->output) !=
                static_cast<std::size_t>(count)) {
                job->finish(GeneralError::httpConnectionFailure, "cannot write " + job->partialFile.string());
                return;
            }
            job->received += count;
            if (job->expected > 0) {
                // Clamped to 1.0, so a server sending 3 MB after declaring 2 MB still reports 1.0.
                job->reportProgress(std::min(1.0, static_cast<double>(job->received) / job->expected));
            }
            readNext(job);
        },
        toUserData(job));
}

std::string FileTransfer::mimeTypeForFileName(const std::string& fileName) {
    const auto extension = fs::path(fileName).extension().string();
    // No extension, or a bare ".", as in "a.", gives the generic type without guessing.
    if (extension.size() <= 1) return "application/octet-stream";
    gboolean uncertain = FALSE;
    // The guess uses the file name only; no content is passed.
    GCharPtr contentType(g_content_type_guess(fileName.c_str(), nullptr, 0, &uncertain));
    if (!contentType) return "application/octet-stream";
    GCharPtr mimeType(g_content_type_get_mime_type(contentType.get()));
    if (!mimeType) return "application/octet-stream";
    return mimeType.get();
}

// Each parameter becomes its own part, followed by the header of the part named "file". For
// boundary "B" and {k: v} it starts "--B\r\nContent-Disposition: form-data;
// name=\"k\"\r\n\r\nv\r\n". The caller appends the file bytes and the closing boundary.
std::string FileTransfer::multipartHeading(const std::string& boundary, const HeaderFields& parameters,
                                           const std::string& fileName, const std::string& contentType) {
    std::string heading;
    for (const auto& [name, value] : parameters) {
        heading += "--" + boundary + "\r\n";
        heading += "Content-Disposition: form-data; name=\"" + quotedFormName(name) + "\"\r\n\r\n";
        heading += value + "\r\n";
    }
    heading += "--" + boundary + "\r\n";
    heading += "Content-Disposition: form-data; name=\"file\"; filename=\"" + quotedFormName(fileName) + "\"\r\n";
    heading += "Content-Type: " + contentType + "\r\n\r\n";
    return heading;
}

std::shared_ptr<TransferRequest> FileTransfer::uploadFile(const fs::path& file, const std::string& url,
                                                          const HeaderFields& parameters, ByteProgress progress,
                                                          TransferCompletion completion) {
    auto job = std::make_shared<UploadJob>();
    job->session = m_session;
    job->request = std::make_shared<TransferRequest>(m_session->thread());
    job->progress = std::move(progress);
    job->completion = std::move(completion);
    // Uploads report their failures to the caller only; they do not log.
    auto fail = [job](const std::string&) {
        mainqueue::post([completion = job->completion] { completion(GeneralError::httpConnectionFailure); });
        return job->request;
    };

    GCharPtr uuid(g_uuid_string_random());
    // A random boundary makes it unlikely that the same text appears inside the file.
    const std::string boundary = std::string("passepartout-") + uuid.get();
    const std::string heading =
        multipartHeading(boundary, parameters, file.filename().string(), mimeTypeForFileName(file.filename().string()));
    // The leading CRLF ends the file data before the closing boundary.
    const std::string trailing = "\r\n--" + boundary + "--\r\n";
    std::error_code sizeError;
    const auto fileSize = fs::file_size(file, sizeError);
    if (sizeError) return fail("cannot read " + file.string());
    const std::string contentType = "multipart/form-data; boundary=" + boundary;
    // For example, a 200-byte heading, a 1000-byte file and a 50-byte trailer give 1250, which
    // takes the in-memory path; the limit itself is inclusive.
    const std::size_t total = heading.size() + fileSize + trailing.size();

    // The form is assembled here, on the caller's thread, so the network thread never blocks on disk.
    GObjectPtr<GInputStream> bodyStream;
    GBytesPtr bodyBytes;
    if (total <= kMultipartMemoryThreshold) {
        std::ifstream input(file, std::ios::binary);
        std::string form = heading;
        // The string is sized to hold the heading plus the file and the file is read into the
        // tail; a short read fails the upload.
        form.resize(heading.size() + fileSize);
        if (!input.read(form.data() + heading.size(), static_cast<std::streamsize>(fileSize))) {
            return fail("cannot read " + file.string());
        }
        form += trailing;
        bodyBytes.reset(g_bytes_new(form.data(), form.size()));
    } else {
        std::string pattern = (m_options.temporaryDirectory / "upload-XXXXXX").string();
        // Readable and writable by the owner only, because the form holds the whole file.
        int descriptor = g_mkstemp_full(pattern.data(), O_RDWR, 0600);
        if (descriptor < 0) return fail("cannot create a temporary form file");
        std::FILE* output = fdopen(descriptor, "w+b");
        std::ifstream input(file, std::ios::binary);
        bool written = std::fwrite(heading.data(), 1, heading.size(), output) == heading.size();
        std::vector<char> buffer(1 << 20);
        std::size_t copied = 0;
        // Copies in 1 MiB chunks until end of file. The last, short chunk is still written,
        // because `gcount` reports it after the stream has turned false.
        while (written && input) {
            input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto count = static_cast<std::size_t>(input.gcount());
            written = std::fwrite(buffer.data(), 1, count, output) == count;
            copied += count;
        }
        // Checking `copied` against the earlier size catches a file that changed length in
        // between. The fclose result counts too, since buffered data is written then.
        written = written && copied == fileSize &&
                  std::fwrite(trailing.data(), 1, trailing.size(), output) == trailing.size() &&
                  std::fclose(output) == 0;
        if (!written) {
            g_unlink(pattern.c_str());
            return fail("cannot write the form file");
        }
        const auto formFile = GObjectPtr<GFile>::adopt(g_file_new_for_path(pattern.c_str()));
        // With the stream open the data stays readable after the unlink, as POSIX keeps unlinked
        // open files until they are closed.
        bodyStream = GObjectPtr<GInputStream>::adopt(G_INPUT_STREAM(g_file_read(formFile.get(), nullptr, nullptr)));
        // The open stream keeps the data; the name is not needed any more.
        g_unlink(pattern.c_str());
        if (!bodyStream) return fail("cannot open the form file");
    }

    job->total = static_cast<double>(total);
    m_session->invoke([session = m_session, job, url, contentType, total, bodyStream = std::move(bodyStream),
                       bodyBytes = std::shared_ptr<GBytes>(bodyBytes.release(), g_bytes_unref)]() {
        job->message = makeMessage(SOUP_METHOD_POST, url);
        if (!job->message) {
            mainqueue::post([completion = job->completion] { completion(GeneralError::httpConnectionFailure); });
            return;
        }
        if (bodyBytes) {
            soup_message_set_request_body_from_bytes(job->message.get(), contentType.c_str(), bodyBytes.get());
        } else {
            // The stream body is given its exact length, the sum computed above.
            soup_message_set_request_body(job->message.get(), contentType.c_str(), bodyStream.get(),
                                          static_cast<gssize>(total));
        }
        startUpload(session, job);
    });
    return job->request;
}

std::shared_ptr<TransferRequest> FileTransfer::putFile(const fs::path& file, const std::string& url,
                                                       const HeaderFields& parameters, ByteProgress progress,
                                                       TransferCompletion completion) {
    auto request = std::make_shared<TransferRequest>(m_session->thread());
    // The whole file is read into memory on the caller's thread.
    std::optional<std::string> bytes = readFile(file);
    if (!bytes) {
        // This failure calls the completion directly on the caller's thread, before returning,
        // rather than through the main queue.
        completion(GeneralError::io);
        return request;
    }
    auto job = std::make_shared<UploadJob>();
    job->session = m_session;
    job->request = request;
    job->progress = std::move(progress);
    job->completion = std::move(completion);
    job->total = static_cast<double>(bytes->size());
    m_session->invoke([session = m_session, job, url, parameters, bytes = std::move(*bytes)]() {
        job->message = makeMessage(SOUP_METHOD_PUT, url);
        if (!job->message) {
            mainqueue::post([completion = job->completion] { completion(GeneralError::httpConnectionFailure); });
            return;
        }
        setRequestBody(job->message.get(), nullptr, bytes);
        SoupMessageHeaders* headers = soup_message_get_request_headers(job->message.get());
        // Only "checksum" (sent as Content-MD5) and "uploadSize" (sent as Content-Length) are
        // used; every other parameter is ignored.
        if (auto checksum = parameters.find("checksum"); checksum != parameters.end()) {
            soup_message_headers_replace(headers, "Content-MD5", checksum->second.c_str());
        }
        if (auto size = parameters.find("uploadSize"); size != parameters.end()) {
            soup_message_headers_replace(headers, "Content-Length", size->second.c_str());
        }
        startUpload(session, job);
    });
    return request;
}

void FileTransfer::startUpload(const std::shared_ptr<HttpSession>& session, std::shared_ptr<UploadJob> job) {
    session->prepare(job->message.get());
    if (job->progress) {
        // The message owns this handler and the job owns the message, so the handler holds the
        // job weakly; the send below keeps it alive while bytes go out.
        auto* progressJob = new std::weak_ptr<UploadJob>(job);
        g_signal_connect_data(
            job->message.get(), "wrote-body-data", G_CALLBACK(+[](SoupMessage*, guint chunk, gpointer data) {
                auto job = static_cast<std::weak_ptr<UploadJob>*>(data)->lock();
                if (!job) return;
                // Capped at the total: with a total of 1000 and chunks of 600 and 600, the second
                // report is 1000, not 1200.
                job->sent = std::min(job->total, job->sent + chunk);
                mainqueue::post(
                    [progress = job->progress, sent = job->sent, total = job->total] { progress(sent, total); });
            }),
            progressJob, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<UploadJob>*>(data); },
            GConnectFlags(0));
    }
    // The whole response body is read, but it is only checked for presence; its contents are not
    // used.
    soup_session_send_and_read_async(
        session->session(), job->message.get(), G_PRIORITY_DEFAULT, job->request->cancellable(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto job = fromUserData<UploadJob>(data);
            GErrorHolder error;
            const GBytesPtr body(soup_session_send_and_read_finish(SOUP_SESSION(source), result, error.out()));
            std::optional<GeneralError> outcome;
            if (!body) {
                outcome = errorFor(error.get());
            } else if (!isSuccessStatus(soup_message_get_status(job->message.get()))) {
                outcome = GeneralError::httpStatusError;
            }
            // Cancellation overrides any other outcome, including a success that arrived after the
            // cancel.
            if (job->request->isCancelled()) outcome = GeneralError::httpCancelled;
            mainqueue::post([completion = std::move(job->completion), outcome] { completion(outcome); });
        },
        toUserData(job));
}

void FileTransfer::unzipFile(const fs::path& archive, const fs::path& destination, FractionProgress progress,
                             TransferCompletion completion) {
    // Unpacking runs on the work queue, off both the caller's thread and the network thread;
    // progress and the completion go to the main queue.
    m_workQueue.async([archive, destination, progress = std::move(progress), completion = std::move(completion)] {
        auto reportEntry = [progress](std::size_t entry, std::size_t count) {
            if (!progress || count == 0) return;
            // Entry 3 of 4 gives 0.75; an archive with no entries reports nothing.
            const double fraction = static_cast<double>(entry) / static_cast<double>(count);
            mainqueue::post([progress, fraction] { progress(fraction); });
        };
        auto outcome = extractArchive(archive, destination, reportEntry);
        if (!outcome) {
            // The detailed error is only logged; the caller receives `io`.
            log::error("Error during unzipping: {}", outcome.error());
            mainqueue::post([completion] { completion(GeneralError::io); });
            return;
        }
        mainqueue::post([completion] { completion(std::nullopt); });
    });
}

std::shared_ptr<TransferRequest> FileTransfer::download(const std::string& url, const fs::path& destination,
                                                        const HeaderFields& headers, FractionProgress progress,
                                                        TransferCompletion completion) {
    // Only an address whose last path component ends in ".zip" after at least one character
    // counts: "files/a.zip" does, ".zip" and "a.ZIP" do not, and an unparsable URL never does.
    bool isZip = false;
    if (const GUriPtr uri = parseUri(url.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS))) {
        const std::string path = g_uri_get_path(uri.get());
        const std::string lastComponent = path.substr(path.rfind('/') + 1);
        const auto dot = lastComponent.rfind('.');
        isZip = dot != std::string::npos && dot > 0 && lastComponent.substr(dot + 1) == "zip";
    }
    if (!isZip) return downloadFile(url, destination, headers, std::nullopt, nullptr, std::move(completion));

    return downloadFile(
        url, destination, headers, std::nullopt, nullptr,
        [this, alive = m_liveness.watch(), destination, progress = std::move(progress),
         completion = std::move(completion)](std::optional<GeneralError> error) mutable {
            if (error) {
                completion(error);
                return;
            }
            if (!alive.alive()) {
                completion(GeneralError::io);
                return;
            }
            GCharPtr uuid(g_uuid_string_random());
            // A new random folder for each archive, so concurrent downloads never unpack into the
            // same place.
            const fs::path unzipLocation = m_options.temporaryDirectory / uuid.get();
            FractionProgress halved;
            // The unpacking is scaled into the first half of the range: entry 2 of 4 reports 0.25.
            if (progress) halved = [progress](double fraction) { progress(fraction * 0.5); };
            unzipFile(destination, unzipLocation, std::move(halved),
                      [this, alive, destination, unzipLocation, completion](std::optional<GeneralError> error) {
                          // An `alive` that has gone false with no error still fails, with `io`.
                          if (error || !alive.alive()) {
                              // Neither the refused archive nor what was unpacked of it stays.
                              std::error_code ignored;
                              fs::remove_all(unzipLocation, ignored);
                              fs::remove(destination, ignored);
                              completion(error.value_or(GeneralError::io));
                              return;
                          }
                          handleUnzippedFiles(destination, unzipLocation, completion);
                      });
        });
}

void FileTransfer::handleUnzippedFiles(const fs::path& destination, const fs::path& unzipLocation,
                                       TransferCompletion completion) {
    // The unpacked folder becomes the destination as a whole: one rename, or a copy where the
    // temporary directory is on another file system. A failed move leaves nothing at the
    // destination, not even an empty folder.
    std::error_code ignored;
    // The destination still holds the downloaded archive; it goes before the folder takes its
    // name.
    fs::remove(destination, ignored);
    auto moved = moveItem(unzipLocation, destination);
    if (!moved) {
        // Whatever is left of the unpacked folder is deleted, so a failed move leaves no temporary
        // files behind.
        fs::remove_all(unzipLocation, ignored);
        log::error("Error moving unzipped files: {}", moved.error());
        completion(GeneralError::io);
        return;
    }
    completion(std::nullopt);
}

}  // namespace pp
