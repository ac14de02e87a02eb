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

class ReachabilityCompat {
public:
    // Uses the default GNetworkMonitor when GIO offers one.
    ReachabilityCompat();
    ~ReachabilityCompat();
    ReachabilityCompat(const ReachabilityCompat&) = delete;
    ReachabilityCompat& operator=(const ReachabilityCompat&) = delete;

    bool hasMonitor() const { return m_monitor != nullptr; }
    ReachabilityStatus status() const;
    // Posts kNetworkReachabilityChange for every change from now on.
    void startListening();

private:
    GNetworkMonitor* m_monitor = nullptr;  // owned by GIO
    gulong m_handler = 0;
};

}  // namespace pp
