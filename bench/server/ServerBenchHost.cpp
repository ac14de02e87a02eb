// Runs the local web server on a directory (served under "_webapp") until SIGINT or SIGTERM, for
// load tests. Prints "port=<port>" and "cookie=<name>=<value>" so that a load generator can pass
// the session check.
// Usage: server_bench_host <directory> [I/O threads] [--data <bundle.db> <file storage directory>]
// With --data, "_data" is served as the application serves it: a LocalStorageController over the
// four layered storages, on the server threads. The file-system layers are an empty protected
// storage and the given directory (unprotected), the update database is a new empty one, and the
// application bundle's database is the given file.

#include "base/Settings.h"
#include "core/server/RequestProxy.h"
#include "core/storage/ApplicationBundleStorage.h"
#include "core/storage/FileSystemStorage.h"
#include "core/storage/LocalStorageController.h"
#include "core/storage/MultiLevelFileStorage.h"
#include "core/storage/UpdatedBundleStorage.h"

#include <glib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

std::shared_ptr<pp::LocalStorageController> makeDataController(const std::filesystem::path& scratch,
                                                               const std::filesystem::path& bundleDatabase,
                                                               const std::filesystem::path& fileDirectory) {
    auto bundle = pp::ApplicationBundleStorage::open(bundleDatabase);
    if (!bundle) {
        std::fprintf(stderr, "%s\n", bundle.error().c_str());
        return nullptr;
    }
    auto updated = pp::UpdatedBundleStorage::open(scratch / "Update Storage", PP_SCHEMA_SCRIPT);
    if (!updated) {
        std::fprintf(stderr, "%s\n", updated.error().c_str());
        return nullptr;
    }
    std::filesystem::create_directories(scratch / "protected");
    auto protectedStorage = std::make_shared<pp::FileSystemStorage>(scratch / "protected", pp::Protection::isProtected);
    auto unprotectedStorage = std::make_shared<pp::FileSystemStorage>(fileDirectory, pp::Protection::unprotected);
    return std::make_shared<pp::LocalStorageController>(std::make_shared<pp::MultiLevelFileStorage>(pp::StorageLayers{
        protectedStorage, unprotectedStorage, std::move(updated).value(), std::move(bundle).value()}));
}

}  // namespace

int main(int argc, char** argv) {
    const bool dataRoute = argc == 6 && std::string(argv[3]) == "--data";
    if (argc < 2 || (argc > 3 && !dataRoute)) {
        std::fprintf(stderr, "usage: %s <directory> [I/O threads] [--data <bundle.db> <file storage directory>]\n",
                     argv[0]);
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
        std::shared_ptr<pp::LocalStorageController> data;
        if (dataRoute) {
            data = makeDataController(scratch, argv[4], argv[5]);
            if (data) data->registerRoute(proxy);
        }
        auto started = dataRoute && !data ? pp::Result<void, std::string>(pp::fail(std::string("no _data storages")))
                                          : proxy.start();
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
