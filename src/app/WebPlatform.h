#pragma once

// What a browser gives a web application around its page and the engine leaves to its host: the
// page's zoom (Ctrl+plus/minus/0 and Ctrl+wheel, kept across runs), a guard against GTK's
// caret-browsing key (F7 ends the process inside GTK with this engine), clipboard writes that
// come after an await, web notifications of the application's own origin shown as desktop
// notifications (a click raises the window), spell checking in the user's languages, picture
// files dropped onto the page, and the main window's size and maximised state across runs.
// Main thread only.

#include "base/GObjectPtr.h"
#include "base/Liveness.h"
#include "base/Settings.h"
#include "core/bridge/ScriptHandler.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pp::settings {
// The page's zoom in percent (absent: 100).
inline constexpr const char* kZoomPercent = "PPPageZoomPercent";
// The main window's last size while it was not maximised, and whether it was maximised.
inline constexpr const char* kWindowWidth = "PPWindowWidth";
inline constexpr const char* kWindowHeight = "PPWindowHeight";
inline constexpr const char* kWindowMaximized = "PPWindowMaximized";
}  // namespace pp::settings

namespace pp::app {

// The zoom steps of Ctrl+plus and Ctrl+minus, in percent, as browsers offer them.
int nextZoomPercent(int percent, int direction);

// Spell-checking languages for the locale names the user prefers ("de_DE.UTF-8" → "de_DE"),
// without "C"/"POSIX" and duplicates, in order; "en_US" when none is left.
std::vector<std::string> spellCheckingLanguages(const char* const* localeNames);

// The files of a drop that the page is given: regular files whose names end in a picture
// extension (png, jpg, jpeg, gif, webp, heic, bmp, tif, tiff, svg; any case).
std::vector<std::filesystem::path> droppedPictureFiles(const std::vector<std::filesystem::path>& items);

class WebPlatform {
public:
    struct Dependencies {
        GtkApplication* application = nullptr;
        GtkWindow* window = nullptr;
        WebKitWebView* webView = nullptr;
        DeviceStorageManager* settings = nullptr;
        JSScriptHandler* page = nullptr;
        // "http://<address>:<port>", the application's own origin.
        std::function<std::string()> origin;
    };

    explicit WebPlatform(Dependencies dependencies);
    ~WebPlatform();
    WebPlatform(const WebPlatform&) = delete;
    WebPlatform& operator=(const WebPlatform&) = delete;

    // The size and maximised state of the last run; called before the window is first shown.
    void restoreWindowFrame();

    // Hands picture files to the page as a "drop" event with `File` objects, on the element at
    // (x, y) of the view. Returns whether any of the items was a picture file.
    bool deliverPictureDrop(const std::vector<std::filesystem::path>& items, double x, double y);

    double zoomLevel() const;
    void setZoomPercent(int percent);

private:
    void installKeys();
    void installWheelZoom();
    void installNotifications();
    void installPictureDrops();
    void rememberWindowFrame();
    bool onKeyPressed(guint keyval, GdkModifierType state, bool pressed);
    bool onPermissionRequest(WebKitPermissionRequest* request);
    bool onShowNotification(WebKitNotification* notification);
    void notificationClicked(uint64_t id);
    bool isOwnOrigin(const char* uri) const;

    Dependencies m_deps;
    // The view and the window outlive this object's signal connections.
    GObjectPtr<WebKitWebView> m_keptView;
    GObjectPtr<GtkWindow> m_keptWindow;
    bool m_frameChanged = false;
    GtkEventController* m_keys = nullptr;
    GtkEventController* m_wheel = nullptr;
    GObjectPtr<GtkDropTarget> m_drop;
    std::map<uint64_t, GObjectPtr<WebKitNotification>> m_notifications;
    int m_zoomPercent = 100;
    Liveness m_liveness;
};

}  // namespace pp::app
