// Proxy overhead as the page sees it: a WebKitGTK page served by the local web server fetches the
// same bodies from a local TLS server directly and through "__veq_proxy", in turns, and reports
// its timings. Run by proxy_page.py, which starts the TLS server.
//
//   proxy_page_bench <page.html> <tls port> <leaf certificate PEM>
//
// Prints "RESULT <json>" with the page's figures and exits. The remote server is trusted by the
// proxy through PASSEPARTOUT_EXTRA_CA_FILE and by the engine through its certificate for
// 127.0.0.1 (the engine has no setting for an extra authority).

#include "base/GObjectPtr.h"
#include "base/MainQueue.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "core/proxy/AjaxProxy.h"
#include "core/server/RequestProxy.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

constexpr const char* kUserAgent = "veqosx.default.org.passepartout.Bench/1.0.1";

struct Bench {
    std::filesystem::path page;
    std::string tlsPort;
    std::filesystem::path certificate;
    std::filesystem::path scratch;
    std::unique_ptr<pp::DeviceStorageManager> settings;
    std::unique_ptr<pp::RequestProxy> server;
    std::shared_ptr<pp::AjaxProxy> proxy;
    WebKitWebView* view = nullptr;
};

void onMessage(WebKitUserContentManager*, JSCValue* value, gpointer) {
    pp::GCharPtr text(jsc_value_to_string(value));
    std::printf("RESULT %s\n", text.get());
    std::fflush(stdout);
    g_application_quit(g_application_get_default());
}

void activate(GtkApplication* app, gpointer data) {
    auto& bench = *static_cast<Bench*>(data);
    std::filesystem::copy_file(bench.page, bench.scratch / "page.html");
    bench.settings = std::make_unique<pp::DeviceStorageManager>(bench.scratch / "settings.json");
    pp::RequestProxy::Options options;
    options.settings = bench.settings.get();
    options.webappDirectory = bench.scratch;
    bench.server = std::make_unique<pp::RequestProxy>(std::move(options));
    pp::AjaxProxy::Options proxyOptions;
    proxyOptions.userAgent = kUserAgent;
    proxyOptions.session = pp::AjaxProxy::makeSession(proxyOptions.userAgent, {});
    proxyOptions.sessionCookieName = bench.server->sessionCookieName();
    bench.proxy = pp::AjaxProxy::create(std::move(proxyOptions));
    bench.proxy->registerWith(*bench.server);
    if (auto started = bench.server->start(); !started.ok()) {
        std::fprintf(stderr, "could not start the local server: %s\n", started.error().c_str());
        g_application_quit(G_APPLICATION(app));
        return;
    }

    WebKitNetworkSession* session = webkit_network_session_get_default();
    pp::GErrorHolder error;
    auto certificate =
        pp::GObjectPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_file(bench.certificate.c_str(), error.out()));
    if (!certificate) {
        std::fprintf(stderr, "could not read %s: %s\n", bench.certificate.c_str(), error.message());
        g_application_quit(G_APPLICATION(app));
        return;
    }
    webkit_network_session_allow_tls_certificate_for_host(session, certificate.get(), "127.0.0.1");

    auto content = pp::GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    g_signal_connect(content.get(), "script-message-received::bench", G_CALLBACK(onMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler(content.get(), "bench", nullptr);
    bench.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(), "network-session", session, nullptr));
    webkit_settings_set_user_agent(webkit_web_view_get_settings(bench.view), kUserAgent);
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(bench.view));
    gtk_window_present(GTK_WINDOW(window));

    // The local server answers only requests that carry its session cookie.
    SoupCookie* cookie = soup_cookie_new(bench.server->sessionCookieName().c_str(),
                                         bench.server->sessionCookieValue().c_str(), "127.0.0.1", "/", -1);
    webkit_cookie_manager_add_cookie(
        webkit_network_session_get_cookie_manager(session), cookie, nullptr,
        +[](GObject*, GAsyncResult*, gpointer data) {
            auto& bench = *static_cast<Bench*>(data);
            const std::string url = bench.server->baseURL() + "/_webapp/page.html#" + bench.tlsPort;
            webkit_web_view_load_uri(bench.view, url.c_str());
        },
        &bench);
    soup_cookie_free(cookie);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: proxy_page_bench <page.html> <tls port> <leaf certificate PEM>\n");
        return 2;
    }
    pp::mainqueue::markMainThread();
    // The peer's authority comes from PASSEPARTOUT_EXTRA_CA_FILE, a hook honoured only in test mode.
    pp::setTestMode(true);
    std::string pattern = (std::filesystem::temp_directory_path() / "pp-proxy-page-XXXXXX").string();
    Bench bench{argv[1], argv[2], argv[3], g_mkdtemp(pattern.data()), {}, {}, {}, nullptr};
    GtkApplication* app = gtk_application_new("org.passepartout.ProxyPageBench", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), &bench);
    char* args[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(app), 1, args);
    g_object_unref(app);
    if (bench.server) bench.server->stop();
    std::error_code ignored;
    std::filesystem::remove_all(bench.scratch, ignored);
    return status;
}
