/*
 * Carries out the calls of the page's "general" object. The constructor binds each call name to a
 * member or a small lambda, and each member decodes its argument, checks it, and hands the work to
 * the GeneralManager, the CloseManager, the device settings or the notification center. URLs are
 * checked before they reach the desktop: openInSystemBrowser needs both isValidURL and
 * isSystemBrowserURL, while removeCookie needs only isValidURL. Close-request handlers live in the
 * shared CloseManager under a random id, which the page later passes back as text to remove them.
 */
#include "core/general/GeneralWebObject.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/Settings.h"
#include "core/bridge/FunctionBinder.h"
#include "core/bridge/ValueInjecter.h"
#include "core/common/MenuNotifications.h"

#include <glib.h>

#include <charconv>

namespace pp {

// Gives the text used in the log; a value outside the three cases yields an empty view.
std::string_view caseName(NotificationType type) {
    switch (type) {
        case NotificationType::toast: return "toast";
        case NotificationType::banner: return "banner";
        case NotificationType::badge: return "badge";
    }
    return "";
}

// A duration that is not a number, or a type other than the three exact lower-case names, throws
// instead of falling back to the defaults; "Toast" with a capital fails.
void from_json(const nlohmann::json& json, NotificationRequest& request) {
    request.message = json.at("message").get<std::string>();
    const auto& duration = json.at("duration");
    if (!duration.is_number()) throw nlohmann::json::type_error::create(302, "duration must be a number", &json);
    request.duration = duration.get<double>();
    const auto type = json.at("type").get<std::string>();
    if (type == "toast") {
        request.type = NotificationType::toast;
    } else if (type == "banner") {
        request.type = NotificationType::banner;
    } else if (type == "badge") {
        request.type = NotificationType::badge;
    } else {
        throw nlohmann::json::other_error::create(501, "unknown notification type " + type, &json);
    }
}

void from_json(const nlohmann::json& json, RemoveCookieRequest& request) {
    request.url = json.at("url").get<std::string>();
    request.name = json.at("name").get<std::string>();
}

bool isValidURL(const std::string& text) {
    if (text.empty()) return false;
    return g_uri_is_valid(text.c_str(), G_URI_FLAGS_PARSE_RELAXED, nullptr);
}

bool isSystemBrowserURL(const std::string& text) {
    if (!isValidURL(text)) return false;
    // A text without a scheme gives null here and is refused. The scheme is lower-cased before the
    // comparison, so "HTTPS:" and "MailTo:" pass.
    GCharPtr scheme(g_uri_parse_scheme(text.c_str()));
    if (!scheme) return false;
    const GCharPtr lower(g_ascii_strdown(scheme.get(), -1));
    const std::string_view name(lower.get());
    return name == "http" || name == "https" || name == "mailto";
}

GeneralWebObject::GeneralWebObject(GeneralManager& manager, CloseManager& closeManager, DeviceStorageManager& settings,
                                   NotificationCenter& center)
    : m_manager(manager), m_closeManager(closeManager), m_settings(settings), m_center(center) {
    // The no-op lambdas accept hideSplashscreen, enforceOrientation and openAppSettings and do
    // nothing. The analytics and Firebase queries answer false, and openUserConsent answers at
    // once with no value.
    FunctionBinder(*this, m_functions)
        .bind("log", &GeneralWebObject::logMessage)
        .bind("logError", &GeneralWebObject::logError)
        .bind("showNotification", &GeneralWebObject::showNotification)
        .bind("openInSystemBrowser", &GeneralWebObject::openInSystemBrowser)
        .bind("updateApplication", &GeneralWebObject::updateApplication)
        .bind("removeCookie", &GeneralWebObject::removeCookie)
        .bind("isInDebugMode", &GeneralWebObject::isInDebugMode)
        .bind("isOfflineDataDisabled", &GeneralWebObject::isOfflineDataDisabled)
        .bind("webViewDidInit", &GeneralWebObject::webViewDidInit)
        .bind("hideSplashscreen", [] {})
        .bind("closeApplication", &GeneralWebObject::closeApplication)
        .bind("addCloseRequestHandler", &GeneralWebObject::addCloseRequestHandler)
        .bind("removeCloseRequestHandler", &GeneralWebObject::removeCloseRequestHandler)
        .bind("enforceOrientation", [] {})
        .bind("openAppSettings", [] {})
        .bind("showModal", &GeneralWebObject::showModal)
        .bind("hideModal", &GeneralWebObject::hideModal)
        .bind("getAnalyticsEnabled", [](const Responder& responder) { responder.fulfill(false); })
        // The page's choice is read (it must be a boolean) and has nothing to switch.
        .bind("setAnalyticsEnabled", [](bool) {})
        .bind("isFirebaseAvailable", [](const Responder& responder) { responder.fulfill(false); })
        .bind("openUserConsent", [](const Responder& responder) { responder.fulfill(); });
}

void GeneralWebObject::logMessage(std::string text) {
    log::info("Log: {}", text);
}

void GeneralWebObject::logError(std::string text) {
    log::info("Log Error: {}", text);
}

void GeneralWebObject::showNotification(NotificationRequest notification) {
    switch (notification.type) {
        case NotificationType::toast:
            // A toast lasts at least one second: a duration of 0.2 becomes 1.0. Banners and badges
            // ignore the duration.
            m_manager.showToast(notification.message, std::max(1.0, notification.duration));
            break;
        case NotificationType::banner: m_manager.showBanner(notification.message); break;
        case NotificationType::badge: m_manager.setBadge(notification.message); break;
    }
    log::info("Notification: {} type: {}", notification.message, caseName(notification.type));
}

void GeneralWebObject::openInSystemBrowser(std::string text) {
    log::debug("test - open in system browser: {}", text);
    // An invalid URL is dropped without a log line; a valid one with another scheme is logged as
    // refused.
    if (!isValidURL(text)) return;
    if (!isSystemBrowserURL(text)) {
        log::warning("Not opening {} in the system browser: only http, https and mailto addresses are opened", text);
        return;
    }
    log::debug("test - url to open in system browser: {}", text);
    m_manager.openURL(text);
}

void GeneralWebObject::updateApplication() {
    log::debug("Update Application: asking the self-update manager");
    // Only posts kMenuUpdateClicked; whatever observes that notification does the update.
    m_center.post(kMenuUpdateClicked);
}

void GeneralWebObject::removeCookie(RemoveCookieRequest cookie) {
    if (isValidURL(cookie.url)) m_manager.removeCookies(cookie.url, cookie.name);
}

void GeneralWebObject::isInDebugMode(const Responder& responder) {
    responder.fulfill(m_settings.boolValue(settings::kEnableDebugging));
}

void GeneralWebObject::isOfflineDataDisabled(const Responder& responder) {
    // The page's "offline data disabled" flag is read from the kLoadResourcesFromServer setting.
    responder.fulfill(m_settings.boolValue(settings::kLoadResourcesFromServer));
}

void GeneralWebObject::webViewDidInit() {
    m_center.post(kWebViewDidCompleteInitialization);
    log::info("webview did init");
}

void GeneralWebObject::closeApplication() {
    log::info("Closing Application programatically...");
    // reallyClose is set before terminate so that a close request still inside its answer timeout
    // finds it set and does not also run fallbackQuit.
    m_closeManager.reallyClose = true;
    m_manager.terminate();
}

void GeneralWebObject::addCloseRequestHandler(const Responder& responder) {
    // The id is a random 32-bit unsigned value widened to int64, so it lies between 0 and
    // 4294967295.
    const auto id = static_cast<int64_t>(std::uniform_int_distribution<uint32_t>()(m_random));
    // The handler keeps the call, so the page's extra callback lives as long as it is registered.
    m_closeManager.closeHandlers[id] = [responder] { responder.notify(); };
    // The call is answered with the id, and each later requestClose notifies the same call again
    // through the stored responder.
    responder.fulfill(id);
}

HandlerResult GeneralWebObject::removeCloseRequestHandler(std::string text, const Responder& responder) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // std::from_chars accepts a leading '-' but not '+', so one '+' is skipped by hand: "+42"
    // gives 42.
    if (begin != end && *begin == '+') ++begin;
    int64_t id = 0;
    const auto parsed = std::from_chars(begin, end, id);
    // Text that is empty, is not a number or has trailing characters ("42x") ends the call with an
    // empty result and no answer. A well-formed id that is not registered fails with a bridge
    // error.
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) return {};
    auto it = m_closeManager.closeHandlers.find(id);
    if (it == m_closeManager.closeHandlers.end()) {
        return fail(BridgeFailure{"no close-request handler " + text + " (inputMissing)"});
    }
    m_closeManager.closeHandlers.erase(it);
    responder.fulfill();
    return {};
}

void GeneralWebObject::showModal(std::string text) {
    m_manager.showProgress(text);
}

void GeneralWebObject::hideModal() {
    m_manager.hideProgress();
}

OrientationWebObject::OrientationWebObject() {
    FunctionBinder(*this, m_functions)
        .bind("lock", &OrientationWebObject::lock)
        .bind("unlock", [] {})
        .bind("type", &OrientationWebObject::type);
}

// Both orientation queries reject with GeneralError::defaultError, and unlock does nothing.
void OrientationWebObject::lock(std::string, const Responder& responder) {
    log::error("Not implemented for OS X");
    responder.reject(GeneralError::defaultError);
}

void OrientationWebObject::type(const Responder& responder) {
    log::error("Not implemented for OS X");
    log::error("Error getting orientation type: {}", caseName(GeneralError::defaultError));
    responder.reject(GeneralError::defaultError);
}

}  // namespace pp
