#pragma once

// Real HTTP and HTTPS servers on 127.0.0.1 for the network tests, run on the main context (the
// tests pump it while they wait). The HTTPS certificate is issued by a test certificate
// authority made with openssl once per test process; clients trust it only through the extra
// authority option.

#include "base/GObjectPtr.h"

#include <libsoup/soup.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace pp::test {

// Paths of the generated files, all inside the one directory that shared creates; authorityFile is
// what clients are given as their extra authority, certificateFile and keyFile are what TLS
// servers load.
struct TestCertificates {
    std::filesystem::path directory;
    std::filesystem::path authorityFile;
    std::filesystem::path certificateFile;
    std::filesystem::path keyFile;

    // Made once per process in a temporary directory (removed at exit by the OS's tmp cleaning;
    // the files are tiny).
    static const TestCertificates& shared() {
        // A function-local static set by a lambda that runs at once, so the openssl commands run
        // on the first call only and every later call returns the same paths; the language makes
        // this initialisation happen once even when several threads call.
        static TestCertificates certificates = [] {
            TestCertificates result;
            // g_mkdtemp replaces the six X characters in place and creates the directory, so the
            // pattern must be a writable buffer, which data() on a non-const std::string gives.
            std::string pattern = (std::filesystem::temp_directory_path() / "pp-test-ca-XXXXXX").string();
            result.directory = g_mkdtemp(pattern.data());
            const auto& d = result.directory;
            result.authorityFile = d / "ca.pem";
            result.certificateFile = d / "leaf.pem";
            result.keyFile = d / "leaf.key";
            // Every path is put in single quotes because the commands go through the shell and the
            // temporary directory's name may hold blanks.
            const std::string q = "'";
            auto path = [&](const char* name) { return q + (d / name).string() + q; };
            {
                FILE* ext = std::fopen((d / "leaf.ext").c_str(), "w");
                std::fputs(
                    "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n",
                    ext);
                std::fclose(ext);
            }
            // Three openssl steps joined with &&, so each runs only if the one before succeeded: a
            // self-signed authority allowed to sign certificates, a key and signing request for
            // the leaf, then the leaf signed by that authority with the extensions file. All
            // output is discarded and only the subshell's exit status is looked at.
            const std::string commands =
                "(openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 -subj "
                "'/CN=Passepartout Test CA' "
                "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
                path("ca.key") + " -out " + path("ca.pem") +
                " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " +
                path("leaf.key") + " -out " + path("leaf.csr") + " && openssl x509 -req -days 3 -in " +
                path("leaf.csr") + " -CA " + path("ca.pem") + " -CAkey " + path("ca.key") +
                " -CAcreateserial -extfile " + path("leaf.ext") + " -out " + path("leaf.pem") + ") > /dev/null 2>&1";
            // A failure is recorded against the current test, but the paths are still returned, so
            // loading the leaf later fails as well.
            if (std::system(commands.c_str()) != 0) ADD_FAILURE() << "openssl could not make the test certificates";
            return result;
        }();
        return certificates;
    }
};

enum class Security { plain, tls };

class LoopbackServer {
public:
    // The handler gets the message and the path; it answers with soup_server_message_set_*.
    using Handler = std::function<void(SoupServerMessage*, const std::string&)>;

    // TLS is the default. The certificate has to be set as the tls-certificate property when the
    // server is made, because the HTTPS listen below uses it.
    explicit LoopbackServer(Security security = Security::tls) : m_security(security) {
        GErrorHolder error;
        if (security == Security::tls) {
            const auto& certificates = TestCertificates::shared();
            auto certificate = GObjectPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_files(
                certificates.certificateFile.c_str(), certificates.keyFile.c_str(), error.out()));
            // EXPECT rather than ASSERT because a constructor cannot leave the test early; the
            // server is still created, and the missing certificate shows up as a listen or request
            // failure.
            EXPECT_TRUE(certificate) << error.message();
            m_server = GObjectPtr<SoupServer>::adopt(soup_server_new("tls-certificate", certificate.get(), nullptr));
        } else {
            m_server = GObjectPtr<SoupServer>::adopt(soup_server_new(nullptr, nullptr));
        }
        int options = SOUP_SERVER_LISTEN_IPV4_ONLY;
        if (security == Security::tls) options |= SOUP_SERVER_LISTEN_HTTPS;
        GErrorHolder listenError;
        bool listening =
            soup_server_listen_local(m_server.get(), 0, SoupServerListenOptions(options), listenError.out());
        EXPECT_TRUE(listening) << listenError.message();
        // soup_server_get_uris returns a new list holding a reference to each GUri; both are
        // released here. With no listener the list is empty and the port stays 0.
        GSList* uris = soup_server_get_uris(m_server.get());
        m_port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }

    // Closes the listening sockets; the stored handler functions are deleted when m_server
    // releases the server object.
    ~LoopbackServer() { soup_server_disconnect(m_server.get()); }

    // libsoup keeps only a pointer, so the std::function is moved to the heap and handed over
    // together with a destroy notify that deletes it when the handler or the server goes away.
    // Both lambdas have no captures, so they convert to the C callback types. The handler receives
    // the request's own path, not the registered prefix.
    void handle(const std::string& path, Handler handler) {
        auto* stored = new Handler(std::move(handler));
        soup_server_add_handler(
            m_server.get(), path.c_str(),
            [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
                (*static_cast<Handler*>(data))(message, path);
            },
            stored, [](gpointer data) { delete static_cast<Handler*>(data); });
    }

    // 0 when listening failed.
    int port() const { return m_port; }
    // The scheme, host and port of the server ("https://127.0.0.1:4711").
    std::string origin() const {
        return std::string(m_security == Security::tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port);
    }
    // The path is appended as it is, so it should begin with a slash.
    std::string url(const std::string& path) const { return origin() + path; }

private:
    Security m_security;
    GObjectPtr<SoupServer> m_server;
    int m_port = 0;
};

// The request body a server handler received, as bytes.
inline std::string requestBody(SoupServerMessage* message) {
    // soup_message_body_flatten returns a new GBytes reference, released after the copy. An empty
    // body may give null data, in which case the empty literal is used with size 0.
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string result(data ? data : "", size);
    g_bytes_unref(bytes);
    return result;
}

inline std::string requestHeader(SoupServerMessage* message, const char* name) {
    // A missing header and an empty one both come back as an empty string.
    const char* value = soup_message_headers_get_one(soup_server_message_get_request_headers(message), name);
    return value ? value : "";
}

// The text gzip-coded with GLib's compressor, as a server sends it with "Content-Encoding: gzip".
inline std::string gzipped(const std::string& text) {
    // -1 selects zlib's default compression level. The output buffer is the text's size plus 1024
    // bytes for the gzip header, trailer and worst-case growth; one call with
    // G_CONVERTER_INPUT_AT_END converts all the input and writes the trailer, and written gives
    // the real length.
    auto compressor = GObjectPtr<GZlibCompressor>::adopt(g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, -1));
    std::string coded(text.size() + 1024, '\0');
    gsize read = 0, written = 0;
    g_converter_convert(G_CONVERTER(compressor.get()), text.data(), text.size(), coded.data(), coded.size(),
                        G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
    coded.resize(written);
    return coded;
}

inline void answer(SoupServerMessage* message, unsigned status, const std::string& body,
                   const char* contentType = "text/plain") {
    // A null reason phrase lets libsoup use the standard phrase for the status. SOUP_MEMORY_COPY
    // copies the body, so the caller's string may go away before the response is sent.
    soup_server_message_set_status(message, status, nullptr);
    soup_server_message_set_response(message, contentType, SOUP_MEMORY_COPY, body.data(), body.size());
}

}  // namespace pp::test
