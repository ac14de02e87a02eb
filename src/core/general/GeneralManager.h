#pragma once

// The desktop services behind the "general" web object. The app implements them with GTK
// (heads-up window, progress window, GNotification, launcher badge, default browser).
// Main thread only.

#include <string>

namespace pp {

enum class NotificationType { toast, banner, badge };

class GeneralManager {
public:
    virtual ~GeneralManager() = default;
    virtual void showToast(const std::string& message, double seconds) = 0;
    virtual void showBanner(const std::string& message) = 0;
    virtual void setBadge(const std::string& label) = 0;
    // Opens the URL with the user's default handler for its scheme. Callers hand on only URLs for
    // which isSystemBrowserURL holds (core/general/GeneralWebObject.h).
    virtual void openURL(const std::string& url) = 0;
    virtual void showProgress(const std::string& text) = 0;
    virtual void hideProgress() = 0;
    // Ends the application now (the close manager has already agreed).
    virtual void terminate() = 0;
    // Deletes the cookies named `name` that the shared HTTP cookie jar holds for `url`.
    virtual void removeCookies(const std::string& url, const std::string& name) = 0;
};

}  // namespace pp
