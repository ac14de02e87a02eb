#pragma once

// The network reachability monitor over GNetworkMonitor. Main thread.

#include "base/GObjectPtr.h"

#include <gio/gio.h>

#include <functional>
#include <string>

namespace pp {

enum class ReachabilityStatus { unknown, notReachable, reachableViaWiFi, reachableViaCellular };

// The notification posted on every status change; its object is the ReachabilityStatus.
inline constexpr const char* kNetworkReachabilityChange = "NetworkReachabilityChange";

// "NONE", "UNKNOWN", "CELL" or "WIFI".
std::string connectionTypeText(ReachabilityStatus status, bool hasMonitor);

class NotificationCenter;

class ReachabilityCompat {
public:
    // Uses the default GNetworkMonitor when GIO offers one.
    ReachabilityCompat();
    // Watches the given monitor (none: no monitor) and posts to the given centre.
    ReachabilityCompat(GNetworkMonitor* monitor, NotificationCenter& center);
    ~ReachabilityCompat();
    ReachabilityCompat(const ReachabilityCompat&) = delete;
    ReachabilityCompat& operator=(const ReachabilityCompat&) = delete;

    bool hasMonitor() const { return static_cast<bool>(m_monitor); }
    ReachabilityStatus status() const;
    // Posts kNetworkReachabilityChange whenever the status differs from the last one seen. The
    // monitor signals every change of the routing table, most of which leave the status as it is.
    void startListening();

private:
    void networkChanged();

    GObjectPtr<GNetworkMonitor> m_monitor;
    NotificationCenter& m_center;
    gulong m_handler = 0;
    ReachabilityStatus m_lastStatus = ReachabilityStatus::unknown;
};

}  // namespace pp
