/*
 * Maps GIO's network monitor onto the bridge's four reachability states and a connection-type
 * text. Once startListening connects a handler, each monitor change is posted again as
 * kNetworkReachabilityChange, carrying the freshly read status. The monitor pointer and the
 * handler id are the only state, and the destructor disconnects that handler before the object
 * goes away.
 */
#include "core/bridge/Reachability.h"

#include "base/NotificationCenter.h"

namespace pp {

std::string connectionTypeText(ReachabilityStatus status, bool hasMonitor) {
    // Without a monitor the text is "NONE" whatever the status says.
    if (!hasMonitor) return "NONE";
    switch (status) {
        case ReachabilityStatus::unknown: return "UNKNOWN";
        case ReachabilityStatus::notReachable: return "NONE";
        case ReachabilityStatus::reachableViaCellular: return "CELL";
        case ReachabilityStatus::reachableViaWiFi: return "WIFI";
    }
    return "NONE";
}

ReachabilityCompat::ReachabilityCompat() : m_monitor(g_network_monitor_get_default()) {}

ReachabilityCompat::~ReachabilityCompat() {
    if (m_monitor && m_handler) g_signal_handler_disconnect(m_monitor, m_handler);
}

ReachabilityStatus ReachabilityCompat::status() const {
    if (!m_monitor) return ReachabilityStatus::unknown;
    if (!g_network_monitor_get_network_available(m_monitor)) return ReachabilityStatus::notReachable;
    // A metered connection is the closest GIO has to a cellular one.
    if (g_network_monitor_get_network_metered(m_monitor)) return ReachabilityStatus::reachableViaCellular;
    // Reached only when the network is available and unmetered: full connectivity counts as Wi-Fi,
    // local-only as unreachable, and limited or captive-portal as unknown.
    switch (g_network_monitor_get_connectivity(m_monitor)) {
        case G_NETWORK_CONNECTIVITY_LOCAL: return ReachabilityStatus::notReachable;
        case G_NETWORK_CONNECTIVITY_LIMITED:
        case G_NETWORK_CONNECTIVITY_PORTAL: return ReachabilityStatus::unknown;
        case G_NETWORK_CONNECTIVITY_FULL: return ReachabilityStatus::reachableViaWiFi;
    }
    return ReachabilityStatus::unknown;
}

void ReachabilityCompat::startListening() {
    if (!m_monitor || m_handler) return;
    m_handler = g_signal_connect(
        m_monitor, "network-changed", G_CALLBACK(+[](GNetworkMonitor*, gboolean, gpointer data) {
            auto* self = static_cast<ReachabilityCompat*>(data);
            NotificationCenter::shared().post(kNetworkReachabilityChange, self->status());
        }),
        this);
}

}  // namespace pp
