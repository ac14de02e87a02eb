// passepartout: the desktop container of a web application bundle.

#include "app/Application.h"
#include "app/GtkSupport.h"
#include "base/Bundle.h"
#include "base/FileDescriptor.h"
#include "base/Log.h"
#include "base/Paths.h"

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
        "  --version     the container's version and the bundle's name and version.\n"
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

// A start that cannot go on: the text goes to stderr and, for whoever started the application from
// the desktop, into an error dialog when there is a display. The program then ends with status 1.
int failStart(const std::string& applicationName, const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    pp::app::showLaunchFailure(applicationName, message);
    return 1;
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
    options.containerVersion = PP_VERSION;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            printHelp();
            return 0;
        }
        if (argument == "--version") {
            // The container's version first (scripts read it there), then the application it runs.
            std::printf("Passepartout %s\n", PP_VERSION);
            std::error_code error;
            if (pp::Bundle::checkInfo(options.bundleRoot) &&
                std::filesystem::is_regular_file(options.bundleRoot / "Info.json", error)) {
                const pp::Bundle bundle(options.bundleRoot);
                if (!bundle.name().empty()) {
                    std::printf("%s %s (%s)\n", bundle.name().c_str(), bundle.shortVersion().c_str(),
                                bundle.buildNumber().c_str());
                }
            }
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
    // The dialog hook of a failed start is a test-mode one.
    pp::setTestMode(options.testing);
    std::error_code error;
    if (!std::filesystem::is_regular_file(options.bundleRoot / "Info.json", error)) {
        const std::string message = "passepartout: " + options.bundleRoot.string() + " is not a bundle (no Info.json)";
        return failStart("", message);
    }
    options.bundleRoot = std::filesystem::canonical(options.bundleRoot, error);
    // Without a readable identifier the settings, logs and website data would land straight in the
    // user's folders: refuse before anything is written.
    if (auto checked = pp::Bundle::checkInfo(options.bundleRoot); !checked) return failStart("", checked.error());
    int status = 0;
    bool relaunch = false;
    {
        pp::app::Application application(std::move(options));
        const auto outcome = application.run();
        if (!outcome) {
            // A launch that cannot go on: logged, printed, shown, and the program ends with status 1.
            pp::log::error("{}", outcome.error().message);
            return failStart(application.bundle().name(), outcome.error().message);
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
