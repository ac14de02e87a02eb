/*
 * Bridges the page's named notifications to the in-process notification center. registerCallback
 * observes each in-process name once and keeps one listening call per page name. receive maps the
 * in-process name back to the page's name and answers that call. The reachability change is the
 * only name that differs between the two sides.
 */
#include "core/general/NotificationsWebObject.h"

#include "core/bridge/FunctionBinder.h"
#include "core/network/Reachability.h"

namespace pp {

std::string NotificationsWebObject::inProcessName(const std::string& pageName) {
    return pageName == kPageReachabilityName ? std::string(kNetworkReachabilityChange) : pageName;
}

NotificationsWebObject::NotificationsWebObject(NotificationCenter& center) : m_center(center) {
    FunctionBinder(*this, m_functions)
        .bind("registerCallback", &NotificationsWebObject::registerCallback)
        .bind("postNotification", &NotificationsWebObject::postNotification);
}

void NotificationsWebObject::registerCallback(std::string pageName, const Responder& responder) {
    const std::string observed = inProcessName(pageName);
    // The observation is added only the first time a name is seen. Later calls for that name only
    // replace the stored responder, so each delivery answers one call.
    if (!m_tokens.count(observed)) {
        m_tokens.emplace(observed,
                         m_center.addObserver(observed, [this, observed](const Notification&) { receive(observed); }));
    }
    // Replacing an earlier call releases it: the page gets its removal scripts.
    m_observers.insert_or_assign(std::move(pageName), responder);
}

void NotificationsWebObject::postNotification(std::string pageName) {
    // The name is posted as given, without the mapping that inProcessName applies.
    m_center.post(pageName);
}

void NotificationsWebObject::receive(const std::string& inProcess) {
    const std::string pageName =
        inProcess == kNetworkReachabilityChange ? std::string(kPageReachabilityName) : inProcess;
    auto it = m_observers.find(pageName);
    if (it == m_observers.end()) return;
    it->second.fulfill(pageName);
}

}  // namespace pp
