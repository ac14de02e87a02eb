/*
 * Maps GIO's network monitor onto a four-state reachability status and posts a notification when
 * that status changes. status reads availability, metering and connectivity afresh on every call.
 * startListening records a baseline and connects to "network-changed", whose handler compares with
 * the last status so that only real changes reach the notification centre. The destructor
 * disconnects that handler, which holds this object as a raw pointer.
 */
#include "core/network/Reachability.h"

#include "base/NotificationCenter.h"

namespace pp {

std::string connectionTypeText(ReachabilityStatus status, bool hasMonitor) {
    // Without a monitor the text is "NONE" whatever status is passed, even unknown.
    if (!hasMonitor) return "NONE";
    switch (status) {
        case ReachabilityStatus::unknown: return "UNKNOWN";
        case ReachabilityStatus::notReachable: return "NONE";
        case ReachabilityStatus::reachableViaCellular: return "CELL";
        case ReachabilityStatus::reachableViaWiFi: return "WIFI";
    }
    return "NONE";
}

ReachabilityCompat::ReachabilityCompat()
    : ReachabilityCompat(g_network_monitor_get_default(), NotificationCenter::shared()) {}

// The given monitor is retained so it lives as long as this object; a null monitor leaves
// m_monitor empty, and status then always answers unknown.
ReachabilityCompat::ReachabilityCompat(GNetworkMonitor* monitor, NotificationCenter& center)
    : m_monitor(monitor ? GObjectPtr<GNetworkMonitor>::retain(monitor) : GObjectPtr<GNetworkMonitor>()),
      m_center(center) {}

ReachabilityCompat::~ReachabilityCompat() {
    if (m_monitor && m_handler) g_signal_handler_disconnect(m_monitor.get(), m_handler);
}

ReachabilityStatus ReachabilityCompat::status() const {
    if (!m_monitor) return ReachabilityStatus::unknown;
    GNetworkMonitor* monitor = m_monitor.get();
    if (!g_network_monitor_get_network_available(monitor)) return ReachabilityStatus::notReachable;
    // A metered connection is the closest GIO has to a cellular one.
    if (g_network_monitor_get_network_metered(monitor)) return ReachabilityStatus::reachableViaCellular;
    switch (g_network_monitor_get_connectivity(monitor)) {
        // Local connectivity reaches no farther than the local network, so it counts as not
        // reachable; limited and portal connectivity stay unknown.
        case G_NETWORK_CONNECTIVITY_LOCAL: return ReachabilityStatus::notReachable;
        case G_NETWORK_CONNECTIVITY_LIMITED:
        case G_NETWORK_CONNECTIVITY_PORTAL: return ReachabilityStatus::unknown;
        case G_NETWORK_CONNECTIVITY_FULL: return ReachabilityStatus::reachableViaWiFi;
    }
    return ReachabilityStatus::unknown;
}

void ReachabilityCompat::startListening() {
    // The handler check keeps a second call from connecting twice, which would post each change
    // twice.
    if (!m_monitor || m_handler) return;
    // The baseline keeps the first signal from posting when nothing has changed since listening
    // began.
    m_lastStatus = status();
    m_handler =
        g_signal_connect(m_monitor.get(), "network-changed", G_CALLBACK(+[](GNetworkMonitor*, gboolean, gpointer data) {
                             static_cast<ReachabilityCompat*>(data)->networkChanged();
                         }),
                         this);
}

void ReachabilityCompat::networkChanged() {
    const ReachabilityStatus now = status();
    if (now == m_lastStatus) return;
    m_lastStatus = now;
    m_center.post(kNetworkReachabilityChange, now);
}

}  // namespace pp
