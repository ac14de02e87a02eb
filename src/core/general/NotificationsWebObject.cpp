#include "core/general/NotificationsWebObject.h"

#include "core/bridge/Reachability.h"

namespace pp {

std::string NotificationsWebObject::inProcessName(const std::string& pageName) {
    return pageName == kPageReachabilityName ? std::string(kNetworkReachabilityChange) : pageName;
}

NotificationsWebObject::NotificationsWebObject(NotificationCenter& center) : m_center(center) {
    m_functions = {
        {"registerCallback",
         [this](const WebRequest& request) {
             PP_DECODE_OR_RETURN(pageName, std::string, request);
             const std::string observed = inProcessName(pageName);
             if (!m_tokens.count(observed)) {
                 m_tokens.emplace(observed, m_center.addObserver(observed, [this, observed](const Notification&) {
                                      receive(observed);
                                  }));
             }
             // Replacing an earlier request releases it: the page gets its removal scripts.
             m_observers.insert_or_assign(pageName, request);
             return HandlerResult();
         }},
        {"postNotification",
         [this](const WebRequest& request) {
             PP_DECODE_OR_RETURN(pageName, std::string, request);
             m_center.post(pageName);
             return HandlerResult();
         }},
    };
}

void NotificationsWebObject::receive(const std::string& inProcess) {
    const std::string pageName = inProcess == kNetworkReachabilityChange ? std::string(kPageReachabilityName) : inProcess;
    auto it = m_observers.find(pageName);
    if (it == m_observers.end()) return;
    it->second.fulfill(pageName);
}

}  // namespace pp
