#pragma once

// Writes the host facts into the page's `__bridge` object: once as the values script that runs at
// document start, and again for the values that change, whenever their notifications arrive.
// Main thread.

#include "base/Liveness.h"
#include "base/NotificationCenter.h"
#include "core/bridge/ScriptHandler.h"
#include "core/network/Reachability.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace pp {

inline constexpr const char* kWebViewDidCompleteInitialization = "VQMWebViewDidCompleteInitialization";
inline constexpr const char* kConnectionTypeDidChange = "VQConnectionTypeDidChange";
inline constexpr const char* kIncrementalUpdateManagerDidChange = "VQIncrementalUpdateManagerDidChangeNotification";

class ValueInjecter {
public:
    struct Sources {
        std::function<std::string()> shortVersion;
        std::function<std::string()> buildNumber;
        std::function<std::string()> locale;
        std::function<std::string()> proxyURL;
        std::function<bool()> hasReachabilityMonitor;
        std::function<ReachabilityStatus()> reachability;
        std::function<int64_t()> currentTimeStamp;  // the setting "li"
    };

    ValueInjecter(JSScriptHandler& scriptHandler, Sources sources,
                  NotificationCenter& center = NotificationCenter::shared());

    // Builds the script and registers the observers of the changing values. Called once.
    std::string valuesScript();

    // "__bridge[\"<member>\"] = <JSON>", or the empty text when the value has no JSON form.
    static std::string line(const std::string& member, const nlohmann::json& value);

private:
    std::string registerValue(const std::string& member, std::function<nlohmann::json()> provider,
                              const std::vector<std::string>& triggers, const std::string& followUp);

    JSScriptHandler& m_scriptHandler;
    Sources m_sources;
    NotificationCenter& m_center;
    std::vector<NotificationCenter::Token> m_observers;
    Liveness m_liveness;
};

}  // namespace pp
