/*
 * Defines a minimal GObject that implements GInitable and GNetworkMonitor and reports its
 * available, metered and connectivity fields through the interface's properties. The tests use it
 * to drive ReachabilityCompat: they write the fields directly, emit network-changed, and record
 * the statuses posted through a NotificationCenter. A second test checks what is reported when no
 * monitor is given.
 */
#include "core/network/Reachability.h"

#include "base/NotificationCenter.h"

#include <gtest/gtest.h>

#include <vector>

// A network monitor the test drives: the state GIO's monitors report, and their signal. GIO's
// system monitors cannot be made to change, and its routing-table monitor has no public header.
struct PpTestNetworkMonitor {
    // The parent instance comes first, so a pointer to the object is also a pointer to this
    // struct, which the casts below depend on.
    GObject parent;
    gboolean available;
    gboolean metered;
    GNetworkConnectivity connectivity;
};
struct PpTestNetworkMonitorClass {
    GObjectClass parentClass;
};

enum { kPropertyAvailable = 1, kPropertyMetered, kPropertyConnectivity };

// Leaves every interface method unset.
static void pp_test_network_monitor_interface_init(GNetworkMonitorInterface*) {}
// GNetworkMonitor requires GInitable.
static void pp_test_network_monitor_initable_init(GInitableIface* iface) {
    // Initialisation always succeeds.
    iface->init = [](GInitable*, GCancellable*, GError**) -> gboolean { return TRUE; };
}

G_DEFINE_TYPE_WITH_CODE(PpTestNetworkMonitor, pp_test_network_monitor, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, pp_test_network_monitor_initable_init)
                            G_IMPLEMENT_INTERFACE(G_TYPE_NETWORK_MONITOR, pp_test_network_monitor_interface_init))

static void pp_test_network_monitor_init(PpTestNetworkMonitor* self) {
    // Starts available, unmetered and with full connectivity, which the test expects to read as
    // reachable via Wi-Fi.
    self->available = TRUE;
    self->metered = FALSE;
    self->connectivity = G_NETWORK_CONNECTIVITY_FULL;
}

static void pp_test_network_monitor_class_init(PpTestNetworkMonitorClass* klass) {
    GObjectClass* objectClass = G_OBJECT_CLASS(klass);
    // Only reads are handled; there is no set_property, and the tests change the fields directly.
    objectClass->get_property = [](GObject* object, guint property, GValue* value, GParamSpec* spec) {
        auto* self = reinterpret_cast<PpTestNetworkMonitor*>(object);
        switch (property) {
            case kPropertyAvailable: g_value_set_boolean(value, self->available); break;
            case kPropertyMetered: g_value_set_boolean(value, self->metered); break;
            case kPropertyConnectivity: g_value_set_enum(value, self->connectivity); break;
            default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property, spec);
        }
    };
    // The interface declares these properties, so the class overrides them under the numbers its
    // get_property switches on.
    g_object_class_override_property(objectClass, kPropertyAvailable, "network-available");
    g_object_class_override_property(objectClass, kPropertyMetered, "network-metered");
    g_object_class_override_property(objectClass, kPropertyConnectivity, "connectivity");
}

namespace pp {
namespace {

struct NetworkState {
    bool available;
    bool metered;
    GNetworkConnectivity connectivity;
};

// Sets the state and sends the signal, as a monitor does on every change of the routing table.
void signal(PpTestNetworkMonitor* monitor, NetworkState state) {
    // The fields change before the emit, so anything that reads the properties during the signal
    // sees the new state.
    monitor->available = state.available;
    monitor->metered = state.metered;
    monitor->connectivity = state.connectivity;
    g_signal_emit_by_name(monitor, "network-changed", monitor->available);
}

TEST(Reachability, PostsOnlyWhenTheStatusChanges) {
    auto object = GObjectPtr<GObject>::adopt(G_OBJECT(g_object_new(pp_test_network_monitor_get_type(), nullptr)));
    auto* monitor = reinterpret_cast<PpTestNetworkMonitor*>(object.get());
    NotificationCenter center;
    std::vector<ReachabilityStatus> posted;
    auto token = center.addObserver(kNetworkReachabilityChange, [&](const Notification& notification) {
        posted.push_back(std::any_cast<ReachabilityStatus>(notification.object));
    });
    // The observer is registered before listening starts, so every post from the signals below is
    // recorded.
    ReachabilityCompat reachability(G_NETWORK_MONITOR(monitor), center);
    reachability.startListening();
    ASSERT_EQ(reachability.status(), ReachabilityStatus::reachableViaWiFi);

    const NetworkState full{true, false, G_NETWORK_CONNECTIVITY_FULL};
    const NetworkState offline{false, false, G_NETWORK_CONNECTIVITY_LOCAL};
    const NetworkState portal{true, false, G_NETWORK_CONNECTIVITY_PORTAL};
    const NetworkState metered{true, true, G_NETWORK_CONNECTIVITY_FULL};
    // Signals that leave the status as it is post nothing; each change posts once.
    const std::vector<NetworkState> signals = {full, full, offline, offline, offline, portal, metered, metered, full};
    for (const auto& state : signals) signal(monitor, state);
    EXPECT_EQ(posted, (std::vector<ReachabilityStatus>{ReachabilityStatus::notReachable, ReachabilityStatus::unknown,
                                                       ReachabilityStatus::reachableViaCellular,
                                                       ReachabilityStatus::reachableViaWiFi}));
}

TEST(Reachability, WithoutAMonitorNothingIsWatched) {
    NotificationCenter center;
    // With a null monitor startListening can still be called; nothing is watched, and the status
    // stays unknown.
    ReachabilityCompat reachability(nullptr, center);
    reachability.startListening();
    EXPECT_FALSE(reachability.hasMonitor());
    EXPECT_EQ(reachability.status(), ReachabilityStatus::unknown);
    EXPECT_EQ(connectionTypeText(reachability.status(), reachability.hasMonitor()), "NONE");
}

}  // namespace
}  // namespace pp
