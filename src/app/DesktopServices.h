#pragma once

// The desktop side of the "general" web object: heads-up text, banners through GNotification,
// the launcher badge, the default browser, the progress window and termination. Main thread.

#include "app/AuxiliaryWindows.h"
#include "app/Window.h"
#include "base/Bundle.h"
#include "core/general/GeneralManager.h"

#include <gio/gio.h>

#include <functional>
#include <memory>

namespace pp::app {

class DesktopServices : public GeneralManager {
public:
    DesktopServices(GApplication* application, Window& window, const Bundle& bundle);

    void showToast(const std::string& message, double seconds) override;
    void showBanner(const std::string& message) override;
    void setBadge(const std::string& label) override;
    void openURL(const std::string& url) override;
    void showProgress(const std::string& text) override;
    void hideProgress() override;
    void terminate() override;
    void removeCookies(const std::string& url, const std::string& name) override;

    // Set by the network layer once the shared cookie jar exists.
    std::function<void(const std::string&, const std::string&)> cookieRemover;
    // Ends the application (after the web data is saved); without it `terminate` quits at once.
    std::function<void()> quit;

    HudController& hud() { return m_hud; }

private:
    GApplication* m_application;
    const Bundle& m_bundle;
    HudController m_hud;
    ModalProgressWindowController m_progress;
};

}  // namespace pp::app
