// Runs the local web server on a directory (served under "_webapp") until SIGINT or SIGTERM, for
// load tests. Prints "port=<port>" and "cookie=<name>=<value>" so that a load generator can pass
// the session check. Usage: server_bench_host <directory> [I/O threads]

#include "base/Settings.h"
#include "core/server/RequestProxy.h"

#include <glib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <directory> [I/O threads]\n", argv[0]);
        return 2;
    }
    // Block the stop signals before any thread starts so that only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string pattern = (std::filesystem::temp_directory_path() / "pp-bench-XXXXXX").string();
    const std::filesystem::path scratch = g_mkdtemp(pattern.data());
    int exitCode = 0;
    {
        pp::DeviceStorageManager settings(scratch / "settings.json");
        pp::RequestProxy::Options options;
        options.settings = &settings;
        options.webappDirectory = argv[1];
        if (argc > 2) options.ioThreads = std::atoi(argv[2]);
        pp::RequestProxy proxy(std::move(options));
        auto started = proxy.start();
        if (!started.ok()) {
            std::fprintf(stderr, "could not start: %s\n", started.error().c_str());
            exitCode = 1;
        } else {
            std::printf("port=%d\ncookie=%s=%s\n", proxy.port(), proxy.sessionCookieName().c_str(),
                        proxy.sessionCookieValue().c_str());
            std::fflush(stdout);
            int received = 0;
            sigwait(&stopSignals, &received);
            proxy.stop();
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return exitCode;
}
