#pragma once

// The application bundle: a directory with Info.json, the bridge scripts, localised strings and
// the web application under "sync/". Read-only after construction; safe from any thread.

#include "base/Result.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace pp {

class Bundle {
public:
    // Reads Info.json and the localised strings for `language` (falling back to "en").
    explicit Bundle(std::filesystem::path root, std::string language = "en");

    // Whether the Info.json at `root` can start an application: readable, a JSON object, with a
    // bundle identifier that names one folder (the settings, logs and website data live below it).
    // The failure names the file and what is wrong with it.
    static Result<void, std::string> checkInfo(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return m_root; }

    // Info.json value; a missing key or a non-string value reads as the empty text.
    std::string infoValue(const std::string& key) const;
    std::string name() const { return infoValue("CFBundleName"); }
    std::string identifier() const { return infoValue("CFBundleIdentifier"); }
    std::string shortVersion() const { return infoValue("CFBundleShortVersionString"); }
    std::string buildNumber() const { return infoValue("CFBundleVersion"); }

    // Path of the resource "<name>.<extension>" in `subdirectory`, when it exists as a file.
    std::optional<std::filesystem::path> resourcePath(const std::string& name, const std::string& extension,
                                                      const std::string& subdirectory = {}) const;
    std::optional<std::string> readResource(const std::string& name, const std::string& extension,
                                            const std::string& subdirectory = {}) const;

    // The localised text of a dotted key; formats with one "%@" get the bundle name. An unknown
    // key reads as itself.
    std::string localized(const std::string& key) const;

    // The string at a dot-separated key path of "sync/branding.json", if there is one.
    std::optional<std::string> brandingValue(const std::string& keyPath) const;

private:
    std::filesystem::path m_root;
    nlohmann::json m_info = nlohmann::json::object();
    nlohmann::json m_strings = nlohmann::json::object();
    nlohmann::json m_fallbackStrings = nlohmann::json::object();
};

}  // namespace pp
