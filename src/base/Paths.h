#pragma once

// Where the container keeps its files: the settings file, Application Support, the private
// temporary directory. All directories are per user and created with mode 0700.

#include <filesystem>
#include <optional>
#include <string>

namespace pp {

// Test mode: true when the process arguments contain "testing". Storages then keep their files
// in temporary directories.
bool testMode();
void setTestMode(bool enabled);

class AppPaths {
public:
    // `bundleIdentifier` may be empty (then the directories are the bare XDG ones).
    explicit AppPaths(std::string bundleIdentifier);

    // $XDG_CONFIG_HOME/<bundle id>/settings.json
    std::filesystem::path settingsFile() const;
    // $XDG_DATA_HOME/<bundle id>/<subdirectory>, created when needed; none (logged) on failure.
    std::optional<std::filesystem::path> applicationSupport(const std::string& subdirectory = {}) const;
    // $XDG_CACHE_HOME/<bundle id>/tmp, created with mode 0700.
    std::filesystem::path temporaryDirectory() const;
    // $XDG_DATA_HOME/<bundle id>/Logs
    std::filesystem::path logDirectory() const;

    const std::string& bundleIdentifier() const { return m_identifier; }

private:
    std::string m_identifier;
};

// Creates the directory and its parents; the last component gets mode 0700.
bool createPrivateDirectory(const std::filesystem::path& path);

}  // namespace pp
