// Runs the local web server with the AJAX proxy on "__veq_proxy" until SIGINT or SIGTERM, for the
// proxy overhead benchmark. Prints "port=<port>" and "cookie=<name>=<value>". Remote servers are
// trusted through the system store and PASSEPARTOUT_EXTRA_CA_FILE.

#include "base/MainQueue.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "core/proxy/AjaxProxy.h"
#include "core/server/RequestProxy.h"

#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <filesystem>

int main() {
    pp::mainqueue::markMainThread();
    // The peer's authority comes from PASSEPARTOUT_EXTRA_CA_FILE, a hook honoured only in test mode.
    pp::setTestMode(true);
    std::string pattern = (std::filesystem::temp_directory_path() / "pp-proxy-bench-XXXXXX").string();
    const std::filesystem::path scratch = g_mkdtemp(pattern.data());
    int exitCode = 0;
    {
        pp::DeviceStorageManager settings(scratch / "settings.json");
        pp::RequestProxy::Options options;
        options.settings = &settings;
        options.webappDirectory = scratch;
        pp::RequestProxy server(std::move(options));
        pp::AjaxProxy::Options proxyOptions;
        proxyOptions.userAgent = "veqosx.default.org.passepartout.Bench/1.0.1";
        proxyOptions.session = pp::AjaxProxy::makeSession(proxyOptions.userAgent, {});
        proxyOptions.sessionCookieName = server.sessionCookieName();
        auto proxy = pp::AjaxProxy::create(std::move(proxyOptions));
        proxy->registerWith(server);
        auto started = server.start();
        if (!started.ok()) {
            std::fprintf(stderr, "could not start: %s\n", started.error().c_str());
            exitCode = 1;
        } else {
            std::printf("port=%d\ncookie=%s=%s\n", server.port(), server.sessionCookieName().c_str(),
                        server.sessionCookieValue().c_str());
            std::fflush(stdout);
            GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
            auto quit = +[](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            };
            g_unix_signal_add(SIGINT, quit, loop);
            g_unix_signal_add(SIGTERM, quit, loop);
            g_main_loop_run(loop);
            g_main_loop_unref(loop);
            server.stop();
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return exitCode;
}
