#pragma once

// The container's one place for transfers with remote servers and for unpacking zip archives:
// downloads to a file (GET, or POST with a body), multipart and raw uploads of a local file,
// unzipping, and a download that unpacks a zip archive into a directory.
//
// Every result is an optional GeneralError (none = success): cancelled → httpCancelled (301), a
// status outside 200–299 → httpStatusError (305), any other transfer failure → httpConnectionFailure
// (300), file and archive failures → io (110).
//
// Threads: call from any thread. The transfers run on the network thread, unzipping on a work
// queue of its own; progress closures and completions are called on the main queue (except the
// early io failure of `putFile`, which is called at once on the caller's thread).

#include "base/GObjectPtr.h"
#include "base/Liveness.h"
#include "base/SerialQueue.h"
#include "core/common/GeneralError.h"
#include "core/transfer/HttpSession.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pp {

using TransferCompletion = std::function<void(std::optional<GeneralError>)>;
// Fraction 0.0–1.0.
using FractionProgress = std::function<void(double)>;
// Bytes sent so far and total bytes.
using ByteProgress = std::function<void(double, double)>;
using HeaderFields = std::map<std::string, std::string>;

// The path and query of an absolute URL's text, exactly as written (no escape decoded or
// re-encoded, the fragment left out); none when the text has no "://". Requests are sent with
// this target, so that pre-signed addresses reach the server as the page gave them.
struct RequestTarget {
    std::string path;
    std::optional<std::string> query;
};
std::optional<RequestTarget> requestTarget(std::string_view url);

// A transfer in flight, cancellable by its owner until it completes. Any thread.
class TransferRequest {
public:
    explicit TransferRequest(std::shared_ptr<NetworkThread> thread);
    ~TransferRequest();
    TransferRequest(const TransferRequest&) = delete;
    TransferRequest& operator=(const TransferRequest&) = delete;

    // Completes the transfer with httpCancelled, also when its last bytes already arrived.
    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }

    // Network thread only.
    GCancellable* cancellable() const { return m_cancellable.get(); }

private:
    std::shared_ptr<NetworkThread> m_thread;
    GObjectPtr<GCancellable> m_cancellable;
    std::atomic<bool> m_cancelled{false};
};

class FileTransfer {
public:
    struct Options {
        // The application's user agent text.
        std::string userAgent;
        // The shared cookie jar, when transfers should carry the remote sites' cookies.
        GObjectPtr<SoupCookieJar> cookieJar;
        std::optional<std::filesystem::path> extraCertificateAuthorityFile =
            HttpSessionOptions::extraCertificateAuthorityFromEnvironment();
        // Where zip downloads are unpacked before they are moved into place.
        std::filesystem::path temporaryDirectory = std::filesystem::temp_directory_path();
        unsigned timeoutSeconds = 120;
    };

    explicit FileTransfer(Options options);
    ~FileTransfer();
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    // GET (or POST when `body` is given) of `url` into the file `destination`; missing directories
    // are created and an existing file is replaced when the download finishes.
    std::shared_ptr<TransferRequest> downloadFile(const std::string& url, const std::filesystem::path& destination,
                                                  const std::optional<HeaderFields>& headers,
                                                  std::optional<std::string> body, FractionProgress progress,
                                                  TransferCompletion completion);

    // A multipart form POST: one text part per parameter, then the file as the part "file".
    // Cancelling the returned request completes the upload with httpCancelled.
    std::shared_ptr<TransferRequest> uploadFile(const std::filesystem::path& file, const std::string& url,
                                                const HeaderFields& parameters, ByteProgress progress,
                                                TransferCompletion completion);

    // A raw PUT of the file's bytes; the parameters "checksum" and "uploadSize" become
    // "Content-MD5" and "Content-Length". Cancellable like `uploadFile`.
    std::shared_ptr<TransferRequest> putFile(const std::filesystem::path& file, const std::string& url,
                                             const HeaderFields& parameters, ByteProgress progress,
                                             TransferCompletion completion);

    // Unpacks the archive into `destination` (overwriting), one archive at a time.
    void unzipFile(const std::filesystem::path& archive, const std::filesystem::path& destination,
                   FractionProgress progress, TransferCompletion completion);

    // Downloads `url` to `destination`; when the URL's path ends in ".zip" the archive is unpacked
    // and `destination` becomes a directory holding its top-level entries (progress 0–0.5 while
    // unpacking, none while downloading).
    std::shared_ptr<TransferRequest> download(const std::string& url, const std::filesystem::path& destination,
                                              const HeaderFields& headers, FractionProgress progress,
                                              TransferCompletion completion);

    // The private temporary directory of the options: where downloads that are moved into place
    // afterwards should arrive.
    const std::filesystem::path& temporaryDirectory() const { return m_options.temporaryDirectory; }

    // The multipart body of `uploadFile`, for the given boundary (exposed for tests).
    static std::string multipartHeading(const std::string& boundary, const HeaderFields& parameters,
                                        const std::string& fileName, const std::string& contentType);
    // The MIME type for a file name's extension, "application/octet-stream" when there is none.
    static std::string mimeTypeForFileName(const std::string& fileName);

private:
    struct DownloadJob;
    struct UploadJob;
    static void startDownload(const std::shared_ptr<HttpSession>& session, std::shared_ptr<DownloadJob> job);
    static void readNext(std::shared_ptr<DownloadJob> job);
    static void startUpload(const std::shared_ptr<HttpSession>& session, std::shared_ptr<UploadJob> job);
    void handleUnzippedFiles(const std::filesystem::path& destination, const std::filesystem::path& unzipLocation,
                             TransferCompletion completion);

    Options m_options;
    std::shared_ptr<HttpSession> m_session;
    // Completions that arrive after this object went check it before touching it.
    Liveness m_liveness;
    SerialQueue m_workQueue{"FileTransfer.unzip"};
};

}  // namespace pp
