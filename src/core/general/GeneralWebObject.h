#pragma once

// "general": logging, notifications, opening URLs, self-update, debug and offline flags, the
// start-up signal, closing the application, close-request handlers, the progress window, cookie
// removal and analytics flags. Main thread.

#include "core/bridge/WebObject.h"
#include "core/general/CloseManager.h"
#include "core/general/GeneralManager.h"

#include <nlohmann/json.hpp>

#include <random>

namespace pp {

class DeviceStorageManager;
class NotificationCenter;

struct NotificationRequest {
    std::string message;
    double duration = 0;
    NotificationType type = NotificationType::toast;
};
void from_json(const nlohmann::json& json, NotificationRequest& request);

struct RemoveCookieRequest {
    std::string url;
    std::string name;
};
void from_json(const nlohmann::json& json, RemoveCookieRequest& request);

std::string_view caseName(NotificationType type);

// True for an absolute URL with a scheme, as the desktop can open it.
bool isValidURL(const std::string& text);

// True for a valid URL that may be handed to the user's default handler for its scheme: http,
// https and mailto in any case. Any other scheme would have the desktop run whatever handles it
// (a file manager or the file itself for file:, a mount for smb:, a registered custom scheme).
bool isSystemBrowserURL(const std::string& text);

class GeneralWebObject final : public WebObject {
public:
    GeneralWebObject(GeneralManager& manager, CloseManager& closeManager, DeviceStorageManager& settings,
                     NotificationCenter& center);
    std::string name() const override { return "general"; }
    const FunctionTable& functions() const override { return m_functions; }

private:
    void logMessage(std::string text);
    void logError(std::string text);
    void showNotification(NotificationRequest notification);
    void openInSystemBrowser(std::string text);
    void updateApplication();
    void removeCookie(RemoveCookieRequest cookie);
    void isInDebugMode(const Responder& responder);
    void isOfflineDataDisabled(const Responder& responder);
    void webViewDidInit();
    void closeApplication();
    void addCloseRequestHandler(const Responder& responder);
    HandlerResult removeCloseRequestHandler(std::string text, const Responder& responder);
    void showModal(std::string text);
    void hideModal();

    GeneralManager& m_manager;
    CloseManager& m_closeManager;
    DeviceStorageManager& m_settings;
    NotificationCenter& m_center;
    std::mt19937 m_random{std::random_device{}()};
    FunctionTable m_functions;
};

class OrientationWebObject final : public WebObject {
public:
    OrientationWebObject();
    std::string name() const override { return "orientation"; }
    const FunctionTable& functions() const override { return m_functions; }

private:
    void lock(std::string mask, const Responder& responder);
    void type(const Responder& responder);

    FunctionTable m_functions;
};

}  // namespace pp
