#pragma once

// "notifications": the page listens to and posts in-process notifications by name. A listening
// request stays alive for the rest of the run and is answered once per delivered notification.
// Main thread.

#include "base/NotificationCenter.h"
#include "core/bridge/WebObject.h"

#include <map>
#include <set>
#include <string>

namespace pp {

inline constexpr const char* kPrintNotification = "VQPrintNotification";
// The page-facing name of the reachability change.
inline constexpr const char* kPageReachabilityName = "NetworkReachabilityDidChangeNotification";

class NotificationsWebObject final : public WebObject {
public:
    explicit NotificationsWebObject(NotificationCenter& center);
    std::string name() const override { return "notifications"; }
    const FunctionTable& functions() const override { return m_functions; }

    // The in-process name the page's name stands for.
    static std::string inProcessName(const std::string& pageName);

private:
    void registerCallback(std::string pageName, const Responder& responder);
    void postNotification(std::string pageName);
    void receive(const std::string& inProcess);

    NotificationCenter& m_center;
    std::map<std::string, Responder> m_observers;               // page name -> listening call
    std::map<std::string, NotificationCenter::Token> m_tokens;  // in-process name -> observation
    FunctionTable m_functions;
};

}  // namespace pp
