// passepartout: the desktop container of a web application bundle.

#include "app/Application.h"
#include "base/Bundle.h"
#include "base/FileDescriptor.h"
#include "base/Log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

std::filesystem::path executablePath() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

std::string programName() {
    const auto name = executablePath().filename().string();
    return name.empty() ? "passepartout" : name;
}

// An installed program finds its bundle beside it in the prefix, under its own name:
// "<prefix>/bin/NAME" uses "<prefix>/share/NAME/bundle". So every branded package (and a moved
// prefix) carries the same executable, and the compiled-in location is only the last resort.
std::filesystem::path installedBundle() {
    const auto executable = executablePath();
    if (executable.empty()) return PP_INSTALLED_BUNDLE_DIR;
    return executable.parent_path().parent_path() / "share" / executable.filename() / "bundle";
}

void printHelp() {
    std::printf(
        "Usage: %s [--bundle DIR] [testing]\n"
        "\n"
        "Runs the web application of a bundle in its own window.\n"
        "\n"
        "  --bundle DIR  the bundle directory (Info.json, objects.js, ajax-proxy.js, sync/...).\n"
        "                Default: the bundle installed with this program,\n"
        "                %s, else the build tree's demo bundle.\n"
        "  testing       test mode: storages keep their files in temporary directories.\n"
        "  --version     the container's version.\n"
        "  --help        this text.\n"
        "\n"
        "Environment: PASSEPARTOUT_LOG=debug also logs info and debug lines;\n"
        "PASSEPARTOUT_INSPECTOR=1 enables the web inspector.\n",
        programName().c_str(), installedBundle().c_str());
}

std::filesystem::path defaultBundle() {
    std::error_code error;
    if (std::filesystem::is_regular_file(installedBundle() / "Info.json", error)) return installedBundle();
    if (std::filesystem::is_regular_file(std::filesystem::path(PP_INSTALLED_BUNDLE_DIR) / "Info.json", error)) {
        return PP_INSTALLED_BUNDLE_DIR;
    }
    return PP_BUILD_BUNDLE_DIR;
}

// The program a restart into an installed update starts: the AppImage itself when running as one,
// else the executable's path as it was at start (an upgrade replaces the file at that path, after
// which /proc/self/exe names the deleted old one).
std::filesystem::path relaunchPath(const std::filesystem::path& executableAtStart) {
    if (const char* appImage = std::getenv("APPIMAGE"); appImage && *appImage) return appImage;
    return executableAtStart;
}

}  // namespace

int main(int argc, char** argv) {
    const auto executableAtStart = executablePath();
    // The local server's connections, open files and the web processes' pipes share one table.
    pp::raiseDescriptorLimit();
    pp::app::Application::Options options;
    options.bundleRoot = defaultBundle();
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            printHelp();
            return 0;
        }
        if (argument == "--version") {
            std::printf("Passepartout %s\n", PP_VERSION);
            return 0;
        }
        if (argument == "--bundle") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "passepartout: --bundle needs a directory\n");
                return 2;
            }
            options.bundleRoot = argv[++i];
        } else if (argument == "testing") {
            options.testing = true;
        } else {
            std::fprintf(stderr, "passepartout: unknown argument '%s' (see --help)\n", argument.c_str());
            return 2;
        }
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(options.bundleRoot / "Info.json", error)) {
        std::fprintf(stderr, "passepartout: %s is not a bundle (no Info.json)\n", options.bundleRoot.c_str());
        return 1;
    }
    options.bundleRoot = std::filesystem::canonical(options.bundleRoot, error);
    // Without a readable identifier the settings, logs and website data would land straight in the
    // user's folders: refuse before anything is written.
    if (auto checked = pp::Bundle::checkInfo(options.bundleRoot); !checked) {
        std::fprintf(stderr, "%s\n", checked.error().c_str());
        return 1;
    }
    int status = 0;
    bool relaunch = false;
    {
        pp::app::Application application(std::move(options));
        const auto outcome = application.run();
        if (!outcome) {
            // A launch that cannot go on: logged, printed, and the program ends with status 1.
            pp::log::error("{}", outcome.error().message);
            std::fprintf(stderr, "%s\n", outcome.error().message.c_str());
            return 1;
        }
        status = outcome.value();
        relaunch = application.relaunchRequested();
    }
    if (relaunch) {
        const auto program = relaunchPath(executableAtStart);
        pp::log::info("Restarting {}", program.string());
        ::execv(program.c_str(), argv);
        pp::log::error("The restart failed: {}", std::strerror(errno));
    }
    return status;
}
