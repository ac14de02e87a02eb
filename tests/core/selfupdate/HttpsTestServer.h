/*
 * Builds the pieces a local TLS test needs and serves requests with them. TestCertificates runs
 * openssl once per process to make a CA and a server certificate for 127.0.0.1. TrustTestCA points
 * PASSEPARTOUT_EXTRA_CA_FILE at that CA and turns on test mode for its own lifetime. TestServer
 * listens on a free IPv4 port, records each request as a ReceivedRequest, and replies from a
 * path-keyed table of Answers, or with 404. An HTTPS TestServer needs the shared certificates, so
 * tests check ok() before relying on them.
 */
#pragma once

// A libsoup server on 127.0.0.1 for the updater and crash-report tests, speaking HTTPS with a
// certificate made by openssl for the test run (trusted by the client only through
// PASSEPARTOUT_EXTRA_CA_FILE), or plain HTTP to show that such addresses are refused.

#include "base/GObjectPtr.h"
#include "base/Paths.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace pp::test {

// The CA and server certificate, made once per test process.
class TestCertificates {
public:
    // A function-local static, so the openssl commands run only on the first call and every later
    // call returns the same files.
    static const TestCertificates& shared() {
        static TestCertificates certificates;
        return certificates;
    }
    std::filesystem::path caFile() const { return m_directory.path() / "ca.pem"; }
    std::filesystem::path certificateFile() const { return m_directory.path() / "server.pem"; }
    std::filesystem::path keyFile() const { return m_directory.path() / "server.key"; }
    bool ok() const { return m_ok; }

private:
    // Each openssl command reads files the one before it wrote, so the order matters: first the
    // self-signed CA, then the server key and signing request, then the CA's signature over that
    // request with server.ext applied.
    TestCertificates() {
        const std::string d = m_directory.path().string();
        std::ofstream(m_directory.path() / "server.ext")
            << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        // Each command's output is discarded, so success is judged only by exit status.
        const std::string quiet = " >/dev/null 2>&1";
        const std::string commands[] = {
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Passepartout "
            "Test CA'"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
            " -keyout '" +
                d + "/ca.key' -out '" + d + "/ca.pem'" + quiet,
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1'"
            " -keyout '" +
                d + "/server.key' -out '" + d + "/server.csr'" + quiet,
            "openssl x509 -req -days 2 -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
                "/ca.key' -CAcreateserial -extfile '" + d + "/server.ext' -out '" + d + "/server.pem'" + quiet,
        };
        m_ok = true;
        // The && short-circuits: after the first command that exits non-zero, the rest are not run
        // and m_ok stays false.
        for (const auto& command : commands) m_ok = m_ok && std::system(command.c_str()) == 0;
    }
    // Holds ca.pem, ca.key, server.csr, server.pem, server.key and server.ext.
    TemporaryDirectory m_directory;
    bool m_ok = false;
};

// Sets PASSEPARTOUT_EXTRA_CA_FILE to the test CA, and test mode, in which alone it is honoured, for the
// life of the object.
class TrustTestCA {
public:
    // The current test mode is saved before it is changed so the destructor can put it back.
    // Reading caFile() generates the shared certificates on first use.
    TrustTestCA() : m_wasTestMode(testMode()) {
        setenv("PASSEPARTOUT_EXTRA_CA_FILE", TestCertificates::shared().caFile().c_str(), 1);
        setTestMode(true);
    }
    // The variable is unset rather than restored to any earlier value, while test mode returns to
    // what it was before.
    ~TrustTestCA() {
        unsetenv("PASSEPARTOUT_EXTRA_CA_FILE");
        setTestMode(m_wasTestMode);
    }
    // Copies are deleted so that only one object undoes the environment change.
    TrustTestCA(const TrustTestCA&) = delete;
    TrustTestCA& operator=(const TrustTestCA&) = delete;

private:
    bool m_wasTestMode;
};

// Headers are stored in a map, so a header name sent twice keeps only its last value.
struct ReceivedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
    GObjectPtr<SoupServerMessage> message;
};

class TestServer {
public:
    enum class Scheme { https, http };

    // The defaults give a 200 binary response with an empty body. Each entry in headers replaces
    // any header of the same name.
    struct Answer {
        unsigned status = 200;
        std::string body;
        std::string contentType = "application/octet-stream";
        std::map<std::string, std::string> headers;
    };

    // Listening on port 0 lets the system pick a free port, which is then read back from the
    // server's first URI to build m_base. Failures are reported with EXPECT, not ASSERT, so
    // construction continues and m_port stays 0 if no URI is found.
    explicit TestServer(Scheme scheme = Scheme::https) {
        if (scheme == Scheme::https) {
            const auto& certificates = TestCertificates::shared();
            GErrorHolder error;
            auto certificate = GObjectPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_files(
                certificates.certificateFile().c_str(), certificates.keyFile().c_str(), error.out()));
            EXPECT_TRUE(certificate) << error.message();
            m_server = GObjectPtr<SoupServer>::adopt(soup_server_new("tls-certificate", certificate.get(), nullptr));
        } else {
            m_server = GObjectPtr<SoupServer>::adopt(soup_server_new(nullptr, nullptr));
        }
        // A null path registers the handler for every path, with this as its user data.
        soup_server_add_handler(m_server.get(), nullptr, &TestServer::onRequest, this, nullptr);
        GErrorHolder error;
        const int options = SOUP_SERVER_LISTEN_IPV4_ONLY | (scheme == Scheme::https ? SOUP_SERVER_LISTEN_HTTPS : 0);
        EXPECT_TRUE(
            soup_server_listen_local(m_server.get(), 0, static_cast<SoupServerListenOptions>(options), error.out()))
            << error.message();
        // The returned list is freed right after the port is read.
        GSList* uris = soup_server_get_uris(m_server.get());
        if (uris) m_port = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        m_base = std::string(scheme == Scheme::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
    }
    // Disconnecting stops the listener before this object, the handler's user data, goes away.
    ~TestServer() { soup_server_disconnect(m_server.get()); }

    std::string url(const std::string& path) const { return m_base + path; }
    // Replaces any earlier answer for the same path, so a test can change what a path returns
    // between checks.
    void answer(const std::string& path, Answer answer) { m_answers[path] = std::move(answer); }
    // Counts exact path matches among the recorded requests. Requests answered with 404 are
    // counted too.
    int hits(const std::string& path) const {
        int count = 0;
        for (const auto& request : m_requests) count += request.path == path;
        return count;
    }
    const std::vector<ReceivedRequest>& requests() const { return m_requests; }

private:
    // The request is recorded before a response is chosen, so it counts even when no answer is
    // registered.
    static void onRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
        auto* self = static_cast<TestServer*>(data);
        ReceivedRequest request;
        request.method = soup_server_message_get_method(message);
        request.path = path;
        SoupMessageHeadersIter iterator;
        soup_message_headers_iter_init(&iterator, soup_server_message_get_request_headers(message));
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iterator, &name, &value)) request.headers[name] = value;
        GBytesPtr body(soup_message_body_flatten(soup_server_message_get_request_body(message)));
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(body.get(), &size));
        // An empty body may give null data, which becomes an empty string here.
        request.body.assign(bytes ? bytes : "", size);
        request.message = GObjectPtr<SoupServerMessage>::retain(message);
        self->m_requests.push_back(std::move(request));
        // An unregistered path gets 404 and no body.
        auto found = self->m_answers.find(path);
        if (found == self->m_answers.end()) {
            soup_server_message_set_status(message, 404, nullptr);
            return;
        }
        const Answer& answer = found->second;
        // The status comes straight from the answer, so a 3xx answer with a Location header works
        // as a redirect.
        soup_server_message_set_status(message, answer.status, nullptr);
        for (const auto& [header, text] : answer.headers) {
            soup_message_headers_replace(soup_server_message_get_response_headers(message), header.c_str(),
                                         text.c_str());
        }
        // SOUP_MEMORY_COPY makes libsoup keep its own copy of the body, so the Answer can be
        // replaced later without affecting this response.
        soup_server_message_set_response(message, answer.contentType.c_str(), SOUP_MEMORY_COPY, answer.body.data(),
                                         answer.body.size());
    }

    GObjectPtr<SoupServer> m_server;
    int m_port = 0;
    std::string m_base;
    std::map<std::string, Answer> m_answers;
    std::vector<ReceivedRequest> m_requests;
};

}  // namespace pp::test
