/*
 * Assembles the document-start script that writes each host value into `__bridge`. For the values
 * that change, it also registers notification observers that rebuild that value's line through the
 * same provider and evaluate it in the page. The observers capture this, so each first checks its
 * liveness watch, and their tokens stay in m_observers. After a re-evaluation completes, a
 * non-empty follow-up name is posted as a notification.
 */
#include "core/bridge/ValueInjecter.h"

namespace pp {

ValueInjecter::ValueInjecter(JSScriptHandler& scriptHandler, Sources sources, NotificationCenter& center)
    : m_scriptHandler(scriptHandler), m_sources(std::move(sources)), m_center(center) {}

std::string ValueInjecter::line(const std::string& member, const nlohmann::json& value) {
    // A value with no JSON form (dump throws, e.g. on a string that is not valid UTF-8) yields the
    // empty text, which leaves an empty statement between semicolons.
    try {
        return "__bridge[\"" + member + "\"] = " + value.dump();
    } catch (const std::exception&) {
        return {};
    }
}

std::string ValueInjecter::registerValue(const std::string& member, std::function<nlohmann::json()> provider,
                                         const std::vector<std::string>& triggers, const std::string& followUp) {
    for (const auto& trigger : triggers) {
        auto alive = m_liveness.watch();
        m_observers.push_back(
            m_center.addObserver(trigger, [this, alive, member, provider, followUp](const Notification&) {
                if (!alive.alive()) return;
                const std::string script = line(member, provider());
                m_scriptHandler.evaluateScript(script, [this, alive, followUp](std::optional<nlohmann::json>) {
                    if (!followUp.empty() && alive.alive()) m_center.post(followUp);
                });
            }));
    }
    // The provider also runs once now, so the first line reflects the current value.
    return line(member, provider());
}

std::string ValueInjecter::valuesScript() {
    auto reachable = [this]() -> nlohmann::json {
        if (!m_sources.hasReachabilityMonitor()) return false;
        const auto status = m_sources.reachability();
        return status == ReachabilityStatus::reachableViaWiFi || status == ReachabilityStatus::reachableViaCellular;
    };
    auto connection = [this]() -> nlohmann::json {
        const bool monitor = m_sources.hasReachabilityMonitor();
        // Without a monitor the status passed is unknown, but the text still comes out as "NONE".
        return connectionTypeText(monitor ? m_sources.reachability() : ReachabilityStatus::unknown, monitor);
    };
    auto timeStamp = [this]() -> nlohmann::json { return m_sources.currentTimeStamp(); };
    const std::vector<std::string> reachabilityTriggers = {kNetworkReachabilityChange,
                                                           kWebViewDidCompleteInitialization};

    std::vector<std::string> lines = {
        line("shortVersion", m_sources.shortVersion()),
        line("os", "osx"),
        line("buildNumber", m_sources.buildNumber()),
        line("locale", m_sources.locale()),
        line("getProxyURL", m_sources.proxyURL()),
        registerValue("isNetworkReachable", reachable, reachabilityTriggers, {}),
        registerValue("connectionType", connection, reachabilityTriggers, kConnectionTypeDidChange),
        registerValue("currentTimeStamp", timeStamp, {kIncrementalUpdateManagerDidChange}, {}),
        line("canReadWriteProjectExports", true),
        line("canReadWriteZarnuProjectExports", true),
    };
    std::string script;
    // Joined with semicolons and no trailing one: three lines "a", "b", "c" give "a;b;c".
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) script += ";";
        script += lines[i];
    }
    return script;
}

}  // namespace pp
