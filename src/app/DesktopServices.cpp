/*
 * Carries out GeneralManager's requests on the desktop. Toasts and the progress window are passed
 * to the HudController and ModalProgressWindowController built in the constructor. Banners and the
 * launcher badge go over the application's D-Bus session connection, and addresses go to the
 * default handler. quit and cookieRemover are optional callbacks set after construction, and each
 * method that uses one checks it first.
 */
#include "app/DesktopServices.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "core/general/GeneralWebObject.h"

#include <charconv>

namespace pp::app {
namespace {

// The icon the progress window shows: the bundle's AppIcon.png, else its icon.svg.
std::string applicationIcon(const Bundle& bundle) {
    // The PNG is preferred. When neither resource exists the empty path makes the progress window
    // use a themed icon.
    if (auto png = bundle.resourcePath("AppIcon", "png")) return png->string();
    if (auto svg = bundle.resourcePath("icon", "svg")) return svg->string();
    return {};
}

}  // namespace

// m_bundle is a reference, so the bundle must outlive this object. The icon path is computed once
// and kept by the progress controller.
DesktopServices::DesktopServices(GApplication* application, Window& window, const Bundle& bundle)
    : m_application(application), m_bundle(bundle), m_hud(window), m_progress(window, applicationIcon(bundle)) {}

void DesktopServices::showToast(const std::string& message, double seconds) {
    m_hud.showToast(message, seconds);
}

void DesktopServices::showBanner(const std::string& message) {
    // GNotification is delivered over the session bus; without a connection the message is only
    // logged.
    if (!g_application_get_dbus_connection(m_application)) {
        log::warning("No session bus for notifications; banner not shown: {}", message);
        return;
    }
    // The banner's title is the bundle's name and its body is the message.
    auto notification = GObjectPtr<GNotification>::adopt(g_notification_new(m_bundle.name().c_str()));
    g_notification_set_body(notification.get(), message.c_str());
    g_application_send_notification(m_application, nullptr, notification.get());
}

void DesktopServices::setBadge(const std::string& label) {
    GDBusConnection* bus = g_application_get_dbus_connection(m_application);
    if (!bus) return;
    // Docks that follow the launcher-entry convention show a count; a label that is not a
    // number hides the badge.
    int64_t count = 0;
    const auto parsed = std::from_chars(label.data(), label.data() + label.size(), count);
    // Numeric only if the whole label parses. "12" gives a visible 12 and "0" a hidden badge.
    // "12a" stops early and hides it, and so does "". A value out of the int64 range fails and
    // hides it too.
    const bool numeric = !label.empty() && parsed.ec == std::errc() && parsed.ptr == label.data() + label.size();
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(numeric && count != 0));
    // The launcher entry is named after the desktop file derived from the application id.
    const std::string appURI =
        std::string("application://") + g_application_get_application_id(m_application) + ".desktop";
    // The destination is null, so the signal is broadcast to any dock that listens.
    g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/passepartout",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", appURI.c_str(), &properties), nullptr);
}

void DesktopServices::openURL(const std::string& url) {
    // Links the main view sends away arrive here too, unchecked by the bridge.
    if (!isSystemBrowserURL(url)) {
        log::warning("Not opening {} in the system browser: only http, https and mailto addresses are opened", url);
        return;
    }
    GErrorHolder error;
    // A launch failure is only logged; the page gets no answer.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) {
        log::warning("Could not open {} in the default browser: {}", url, error.message());
    }
}

void DesktopServices::showProgress(const std::string& text) {
    m_progress.show(text);
}

void DesktopServices::hideProgress() {
    m_progress.hide();
}

// The progress window goes first, so no modal window stays up while the application saves and
// quits. quit, when set, takes precedence over quitting at once.
void DesktopServices::terminate() {
    m_progress.hide();
    if (quit) {
        quit();
    } else {
        g_application_quit(m_application);
    }
}

void DesktopServices::removeCookies(const std::string& url, const std::string& name) {
    // Does nothing until the network layer has set cookieRemover.
    if (cookieRemover) cookieRemover(url, name);
}

}  // namespace pp::app
