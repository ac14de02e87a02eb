#pragma once

// The settings store (user defaults): one JSON object in a file, written atomically on every
// change. Absent keys read as false, 0 or none. Safe to call from any thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace pp {

namespace settings {
inline constexpr const char* kEnableDebugging = "VQEnableDebugging";
inline constexpr const char* kUpdateFeedURL = "UpdateFeedURL";
inline constexpr const char* kImageCacheVersion = "VQImageCacheVersion";
inline constexpr const char* kLoadResourcesFromServer = "VQLoadResourcesFromServer";
inline constexpr const char* kAnalyticsDisabled = "analyticsDisabled";
inline constexpr const char* kSettingsBuildName = "VQSettingsBuildName";
inline constexpr const char* kLatestTimeStamp = "kVEQLatestTimeStampKey";
inline constexpr const char* kCurrentTimeStamp = "li";
inline constexpr const char* kProxyPort = "VQProxyPort";
// The local server's loopback address of this installation (kept beside the port: both make the
// page's origin).
inline constexpr const char* kProxyHost = "VQProxyHost";
inline constexpr const char* kVersionNumber = "VQVersionNumber";
}  // namespace settings

class DeviceStorageManager {
public:
    // Loads the file if it exists. A file that is not a JSON object is renamed aside (with the
    // suffix ".corrupt-<time>") and logged, and the store starts empty.
    explicit DeviceStorageManager(std::filesystem::path file);

    const std::filesystem::path& file() const { return m_file; }
    // Whether the settings file exists on disk now.
    bool fileExists() const;

    bool boolValue(const std::string& key) const;
    int64_t integerValue(const std::string& key) const;
    std::optional<std::string> stringValue(const std::string& key) const;

    void setBool(const std::string& key, bool value);
    void setInteger(const std::string& key, int64_t value);
    void setString(const std::string& key, const std::string& value);
    void remove(const std::string& key);

private:
    void store(const std::string& key, nlohmann::json value);
    void writeLocked() const;

    std::filesystem::path m_file;
    mutable std::mutex m_mutex;
    nlohmann::json m_values = nlohmann::json::object();
};

// Writes bytes to a file through a temporary file in the same directory and a rename, so readers
// see either the old or the new content. Returns false (and leaves the old file) on failure.
bool writeFileAtomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace pp
