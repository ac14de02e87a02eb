#pragma once

// A small HTTPS client over libsoup 3 for the updater and the crash reporter: fetching a feed,
// downloading a package to a file with progress, and posting a form. Plain http:// addresses are
// refused, redirects are followed only to https:// addresses, and server certificates are checked
// against the system trust store. In test mode, the environment variable PASSEPARTOUT_EXTRA_CA_FILE
// may name one more PEM file of trusted certificate authorities (testCertificateAuthorityFile); it
// adds trust, it never turns checking off.
//
// Main thread only: the session runs on the GLib default main context. Each completion is called
// exactly once, on the main thread, unless the client is destroyed first (its transfers are then
// cancelled and their completions dropped).

#include "base/GObjectPtr.h"
#include "base/Result.h"

#include <libsoup/soup.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pp {

enum class HttpErrorKind { insecureAddress, invalidAddress, network, httpStatus, tooLarge, truncated, io, redirects };

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::network;
    unsigned status = 0;
    std::string message;
};

// True for an absolute https:// address with a host.
bool isSecureAddress(const std::string& url);

struct FormPart {
    std::string name;
    // A file part when set, a plain field otherwise.
    std::optional<std::string> fileName;
    std::string contentType = "text/plain; charset=utf-8";
    std::string data;
};

class SecureHttpClient {
public:
    SecureHttpClient();
    ~SecureHttpClient();
    SecureHttpClient(const SecureHttpClient&) = delete;
    SecureHttpClient& operator=(const SecureHttpClient&) = delete;

    using FetchCompletion = std::function<void(Result<std::string, HttpError>)>;
    using Progress = std::function<void(uint64_t received, uint64_t expected)>;
    using DownloadCompletion = std::function<void(Result<void, HttpError>)>;
    using PostCompletion = std::function<void(Result<unsigned, HttpError>)>;

    // GET into memory; bodies longer than `maximumSize` fail with `tooLarge`.
    void fetch(const std::string& url, size_t maximumSize, FetchCompletion completion);

    // GET into `destination` (created with mode 0600, replaced if present). The body must be exactly
    // `expectedLength` bytes: a longer one is cut off as `tooLarge`, a shorter one is `truncated`.
    // A failed download removes the partial file.
    void download(const std::string& url, const std::filesystem::path& destination, uint64_t expectedLength,
                  Progress progress, DownloadCompletion completion);

    // POST a multipart/form-data body; answers the HTTP status, failing for anything but 2xx.
    void postForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::vector<FormPart>& parts, PostCompletion completion);

    // One request in flight; internal to the implementation.
    struct Transfer;

private:
    void start(std::shared_ptr<Transfer> transfer);

    GObjectPtr<SoupSession> m_session;
    GObjectPtr<GCancellable> m_cancellable;
    GObjectPtr<GTlsDatabase> m_extraTrust;
};

}  // namespace pp
