/*
 * Builds the container's per-user paths from GLib's XDG directories and the bundle identifier, and
 * holds a process-wide test-mode flag. `applicationSupport` and `temporaryDirectory` create their
 * directories and set mode 0700, while the settings and log paths are only computed.
 */
#include "base/Paths.h"

#include "base/Log.h"

#include <glib.h>
#include <sys/stat.h>

#include <atomic>

namespace pp {
namespace {
std::atomic<bool> g_testMode{false};
}

bool testMode() {
    return g_testMode.load();
}
void setTestMode(bool enabled) {
    g_testMode = enabled;
}

AppPaths::AppPaths(std::string bundleIdentifier) : m_identifier(std::move(bundleIdentifier)) {}

std::filesystem::path AppPaths::settingsFile() const {
    return std::filesystem::path(g_get_user_config_dir()) / m_identifier / "settings.json";
}

bool createPrivateDirectory(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return false;
    ::chmod(path.c_str(), 0700);
    return std::filesystem::is_directory(path, error);
}

std::optional<std::filesystem::path> AppPaths::applicationSupport(const std::string& subdirectory) const {
    std::filesystem::path path = std::filesystem::path(g_get_user_data_dir()) / m_identifier;
    if (!subdirectory.empty()) path /= subdirectory;
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) {
        log::error("failed to create directory in application support: {}", error.message());
        return std::nullopt;
    }
    ::chmod(path.c_str(), 0700);
    return path;
}

std::filesystem::path AppPaths::temporaryDirectory() const {
    auto path = std::filesystem::path(g_get_user_cache_dir()) / m_identifier / "tmp";
    // The result is ignored, and the path is returned even when it could not be created.
    createPrivateDirectory(path);
    return path;
}

std::filesystem::path AppPaths::logDirectory() const {
    return std::filesystem::path(g_get_user_data_dir()) / m_identifier / "Logs";
}

}  // namespace pp
