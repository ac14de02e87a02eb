#include "core/transfer/HttpSession.h"

#include "base/Log.h"
#include "base/TestPanels.h"

namespace pp {

std::optional<std::filesystem::path> HttpSessionOptions::extraCertificateAuthorityFromEnvironment() {
    return testCertificateAuthorityFile();
}

std::shared_ptr<HttpSession> HttpSession::create(HttpSessionOptions options, std::shared_ptr<NetworkThread> thread) {
    return std::shared_ptr<HttpSession>(new HttpSession(std::move(options), std::move(thread)));
}

HttpSession::HttpSession(HttpSessionOptions options, std::shared_ptr<NetworkThread> thread)
    : m_options(std::move(options)), m_thread(std::move(thread)) {
    if (m_options.extraCertificateAuthorityFile) {
        GErrorHolder error;
        m_extraAuthority = GObjectPtr<GTlsCertificate>::adopt(
            g_tls_certificate_new_from_file(m_options.extraCertificateAuthorityFile->c_str(), error.out()));
        if (!m_extraAuthority) {
            log::error("Cannot read the extra certificate authority {}: {}",
                       m_options.extraCertificateAuthorityFile->string(), error.message());
        }
    }
    // The session belongs to the network thread's context, so it is made there.
    auto make = [this] {
        // No session-wide "user-agent": libsoup would replace the one a request carries.
        m_session = GObjectPtr<SoupSession>::adopt(
            soup_session_new_with_options("timeout", m_options.timeoutSeconds, "idle-timeout", 60u, nullptr));
        if (m_options.cookieJar) {
            soup_session_add_feature(m_session.get(), SOUP_SESSION_FEATURE(m_options.cookieJar.get()));
        }
    };
    if (m_thread->isCurrent()) {
        make();
    } else {
        m_thread->invokeAndWait(make);
    }
}

HttpSession::~HttpSession() {
    // The session is released on its own thread, where its sources live, and never inside one of
    // its own callbacks.
    auto* session = m_session.release();
    if (!session) return;
    m_thread->post([session] {
        soup_session_abort(session);
        g_object_unref(session);
    });
}

void HttpSession::prepare(SoupMessage* message) const {
    SoupMessageHeaders* headers = soup_message_get_request_headers(message);
    if (!m_options.userAgent.empty() && !soup_message_headers_get_one(headers, "User-Agent")) {
        soup_message_headers_replace(headers, "User-Agent", m_options.userAgent.c_str());
    }
    if (!m_extraAuthority) return;
    g_signal_connect_data(
        message, "accept-certificate", G_CALLBACK(acceptCertificate), g_object_ref(m_extraAuthority.get()),
        [](gpointer data, GClosure*) { g_object_unref(data); }, GConnectFlags(0));
}

gboolean HttpSession::acceptCertificate(SoupMessage* message, GTlsCertificate* certificate, GTlsCertificateFlags errors,
                                        gpointer data) {
    // Only an unknown issuer is looked at again, and then the whole chain is verified against the
    // extra authority, with the host name and validity dates; nothing else is ever accepted.
    if (errors != G_TLS_CERTIFICATE_UNKNOWN_CA) return FALSE;
    auto* authority = static_cast<GTlsCertificate*>(data);
    GUri* uri = soup_message_get_uri(message);
    const auto identity = GObjectPtr<GSocketConnectable>::adopt(
        g_network_address_new(g_uri_get_host(uri), g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : 443));
    return g_tls_certificate_verify(certificate, identity.get(), authority) == 0 ? TRUE : FALSE;
}

bool isCancellation(const GError* error) {
    return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

void setRequestBody(SoupMessage* message, const char* contentType, std::string_view body) {
    const GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
    soup_message_set_request_body_from_bytes(message, contentType, bytes.get());
}

}  // namespace pp
