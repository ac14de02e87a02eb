#include "core/general/GeneralWebObject.h"

#include "base/Log.h"
#include "base/NotificationCenter.h"
#include "base/Settings.h"
#include "core/bridge/ValueInjecter.h"

#include <glib.h>

#include <charconv>

namespace pp {

std::string_view caseName(NotificationType type) {
    switch (type) {
        case NotificationType::toast: return "toast";
        case NotificationType::banner: return "banner";
        case NotificationType::badge: return "badge";
    }
    return "";
}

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

namespace {

HandlerResult done() { return {}; }

}  // namespace

GeneralWebObject::GeneralWebObject(GeneralManager& manager, CloseManager& closeManager,
                                   DeviceStorageManager& settings, NotificationCenter& center)
    : m_manager(manager), m_closeManager(closeManager), m_settings(settings), m_center(center) {
    m_functions = {
        {"log",
         [](const WebRequest& request) {
             PP_DECODE_OR_RETURN(text, std::string, request);
             log::info("Log: {}", text);
             return done();
         }},
        {"logError",
         [](const WebRequest& request) {
             PP_DECODE_OR_RETURN(text, std::string, request);
             log::info("Log Error: {}", text);
             return done();
         }},
        {"showNotification",
         [this](const WebRequest& request) {
             PP_DECODE_OR_RETURN(notification, NotificationRequest, request);
             switch (notification.type) {
                 case NotificationType::toast: m_manager.showToast(notification.message, std::max(1.0, notification.duration)); break;
                 case NotificationType::banner: m_manager.showBanner(notification.message); break;
                 case NotificationType::badge: m_manager.setBadge(notification.message); break;
             }
             log::info("Notification: {} type: {}", notification.message, caseName(notification.type));
             return done();
         }},
        {"openInSystemBrowser",
         [this](const WebRequest& request) {
             PP_DECODE_OR_RETURN(text, std::string, request);
             log::debug("test - open in system browser: {}", text);
             if (!isValidURL(text)) return done();
             log::debug("test - url to open in system browser: {}", text);
             m_manager.openURL(text);
             return done();
         }},
        {"updateApplication",
         [this](const WebRequest&) {
             log::debug("Update Application: asking the self-update manager");
             m_center.post(kMenuUpdateClicked);
             return done();
         }},
        {"removeCookie",
         [this](const WebRequest& request) {
             PP_DECODE_OR_RETURN(cookie, RemoveCookieRequest, request);
             if (isValidURL(cookie.url)) m_manager.removeCookies(cookie.url, cookie.name);
             return done();
         }},
        {"isInDebugMode",
         [this](const WebRequest& request) {
             request.fulfill(m_settings.boolValue(settings::kEnableDebugging));
             return done();
         }},
        {"isOfflineDataDisabled",
         [this](const WebRequest& request) {
             request.fulfill(m_settings.boolValue(settings::kLoadResourcesFromServer));
             return done();
         }},
        {"webViewDidInit",
         [this](const WebRequest&) {
             m_center.post(kWebViewDidCompleteInitialization);
             log::info("webview did init");
             return done();
         }},
        {"hideSplashscreen", [](const WebRequest&) { return done(); }},
        {"closeApplication",
         [this](const WebRequest&) {
             log::info("Closing Application programatically...");
             m_closeManager.reallyClose = true;
             m_manager.terminate();
             return done();
         }},
        {"addCloseRequestHandler",
         [this](const WebRequest& request) {
             const auto id = static_cast<int64_t>(std::uniform_int_distribution<uint32_t>()(m_random));
             m_closeManager.closeHandlers[id] = [request] { request.handleAdditional(); };
             request.fulfill(id);
             return done();
         }},
        {"removeCloseRequestHandler",
         [this](const WebRequest& request) {
             PP_DECODE_OR_RETURN(text, std::string, request);
             const char* begin = text.data();
             const char* end = text.data() + text.size();
             if (begin != end && *begin == '+') ++begin;
             int64_t id = 0;
             const auto parsed = std::from_chars(begin, end, id);
             if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) return done();
             auto it = m_closeManager.closeHandlers.find(id);
             if (it == m_closeManager.closeHandlers.end()) {
                 return HandlerResult(fail(BridgeFailure{"no close-request handler " + text + " (inputMissing)"}));
             }
             m_closeManager.closeHandlers.erase(it);
             request.fulfill();
             return done();
         }},
        {"enforceOrientation", [](const WebRequest&) { return done(); }},
        {"openAppSettings", [](const WebRequest&) { return done(); }},
        {"showModal",
         [this](const WebRequest& request) {
             PP_DECODE_OR_RETURN(text, std::string, request);
             m_manager.showProgress(text);
             return done();
         }},
        {"hideModal",
         [this](const WebRequest&) {
             m_manager.hideProgress();
             return done();
         }},
        {"getAnalyticsEnabled",
         [](const WebRequest& request) {
             request.fulfill(false);
             return done();
         }},
        {"setAnalyticsEnabled",
         [](const WebRequest& request) {
             PP_DECODE_OR_RETURN(ignored, bool, request);
             (void)ignored;
             return done();
         }},
        {"isFirebaseAvailable",
         [](const WebRequest& request) {
             request.fulfill(false);
             return done();
         }},
        {"openUserConsent",
         [](const WebRequest& request) {
             request.fulfill();
             return done();
         }},
    };
}

OrientationWebObject::OrientationWebObject() {
    m_functions = {
        {"lock",
         [](const WebRequest& request) {
             PP_DECODE_OR_RETURN(mask, std::string, request);
             (void)mask;
             log::error("Not implemented for OS X");
             request.reject(GeneralError::defaultError);
             return done();
         }},
        {"unlock", [](const WebRequest&) { return done(); }},
        {"type",
         [](const WebRequest& request) {
             log::error("Not implemented for OS X");
             log::error("Error getting orientation type: {}", caseName(GeneralError::defaultError));
             request.reject(GeneralError::defaultError);
             return done();
         }},
    };
}

}  // namespace pp
