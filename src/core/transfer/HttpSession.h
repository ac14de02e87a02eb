#pragma once

// One libsoup session living on the network thread, configured with the container's user agent,
// a time-out, an optional shared cookie jar and, for tests and staging servers, one extra
// certificate authority that is trusted in addition to the system's.
//
// Threads: create and destroy on any thread; `session()` only on the network thread, inside
// tasks handed over with `invoke`.

#include "base/GObjectPtr.h"
#include "core/transfer/NetworkThread.h"

#include <libsoup/soup.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pp {

struct HttpSessionOptions {
    // Sent as "User-Agent" unless a request sets its own.
    std::string userAgent;
    unsigned timeoutSeconds = 120;
    // Cookies of remote sites; none keeps no cookies.
    GObjectPtr<SoupCookieJar> cookieJar;
    // A PEM file whose certificate authority is trusted besides the system's; the default comes
    // from the test hook PASSEPARTOUT_EXTRA_CA_FILE, honoured only in test mode (base/TestPanels.h).
    std::optional<std::filesystem::path> extraCertificateAuthorityFile = extraCertificateAuthorityFromEnvironment();

    static std::optional<std::filesystem::path> extraCertificateAuthorityFromEnvironment();
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    static std::shared_ptr<HttpSession> create(HttpSessionOptions options,
                                               std::shared_ptr<NetworkThread> thread = NetworkThread::shared());
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Runs the task on the network thread.
    void invoke(std::function<void()> task) { m_thread->invoke(std::move(task)); }
    const std::shared_ptr<NetworkThread>& thread() const { return m_thread; }

    // Network thread only.
    SoupSession* session() const { return m_session.get(); }
    SoupCookieJar* cookieJar() const { return m_options.cookieJar.get(); }

    // Prepares a message of this session before it is sent: the default "User-Agent" when the
    // message has none, and the check of the extra certificate authority. Network thread only.
    void prepare(SoupMessage* message) const;

private:
    HttpSession(HttpSessionOptions options, std::shared_ptr<NetworkThread> thread);
    static gboolean acceptCertificate(SoupMessage* message, GTlsCertificate* certificate, GTlsCertificateFlags errors,
                                      gpointer data);

    HttpSessionOptions m_options;
    std::shared_ptr<NetworkThread> m_thread;
    GObjectPtr<SoupSession> m_session;
    GObjectPtr<GTlsCertificate> m_extraAuthority;
};

// Maps a finished libsoup request to the transfer error codes: cancelled → httpCancelled,
// others → httpConnectionFailure. Used by the file transfer.
bool isCancellation(const GError* error);

// Gives `message` a copy of `body` as its request body; `contentType` may be null.
void setRequestBody(SoupMessage* message, const char* contentType, std::string_view body);

}  // namespace pp
