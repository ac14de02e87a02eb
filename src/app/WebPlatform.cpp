#include "app/WebPlatform.h"

#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Paths.h"

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

namespace pp::app {
namespace {

constexpr std::array<int, 15> kZoomSteps = {30, 50, 67, 80, 90, 100, 110, 120, 133, 150, 170, 200, 240, 300, 400};
constexpr const char* kNotificationAction = "pp-web-notification";
// A dropped picture is handed to the page in one script; larger ones are left out (and logged).
constexpr uintmax_t kLargestDroppedPicture = uintmax_t{256} << 20;

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string pictureType(const std::filesystem::path& path) {
    static const std::map<std::string, std::string> kTypes = {
        {".png", "image/png"},   {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
        {".webp", "image/webp"}, {".heic", "image/heic"},   {".bmp", "image/bmp"},   {".tif", "image/tiff"},
        {".tiff", "image/tiff"}, {".svg", "image/svg+xml"},
    };
    const auto found = kTypes.find(lowercase(path.extension().string()));
    return found == kTypes.end() ? std::string() : found->second;
}

std::optional<std::string> readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::filesystem::path> pathsOf(const GdkFileList* files) {
    std::vector<std::filesystem::path> paths;
    if (!files) return paths;
    GSList* list = gdk_file_list_get_files(const_cast<GdkFileList*>(files));
    for (GSList* item = list; item; item = item->next) {
        GCharPtr path(g_file_get_path(G_FILE(item->data)));
        if (path) paths.emplace_back(path.get());
    }
    g_slist_free(list);
    return paths;
}

}  // namespace

int nextZoomPercent(int percent, int direction) {
    if (direction > 0) {
        for (int step : kZoomSteps) {
            if (step > percent) return step;
        }
        return kZoomSteps.back();
    }
    if (direction < 0) {
        for (auto step = kZoomSteps.rbegin(); step != kZoomSteps.rend(); ++step) {
            if (*step < percent) return *step;
        }
        return kZoomSteps.front();
    }
    return 100;
}

std::vector<std::string> spellCheckingLanguages(const char* const* localeNames) {
    std::vector<std::string> languages;
    for (const char* const* name = localeNames; name && *name; ++name) {
        std::string language(*name);
        language = language.substr(0, language.find_first_of(".@"));
        if (language.empty() || language == "C" || language == "POSIX") continue;
        if (std::find(languages.begin(), languages.end(), language) == languages.end()) languages.push_back(language);
    }
    if (languages.empty()) languages.emplace_back("en_US");
    return languages;
}

std::vector<std::filesystem::path> droppedPictureFiles(const std::vector<std::filesystem::path>& items) {
    std::vector<std::filesystem::path> pictures;
    for (const auto& item : items) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(item, error) || pictureType(item).empty()) continue;
        pictures.push_back(item);
    }
    return pictures;
}

WebPlatform::WebPlatform(Dependencies dependencies)
    : m_deps(std::move(dependencies)),
      m_keptView(GObjectPtr<WebKitWebView>::retain(m_deps.webView)),
      m_keptWindow(GObjectPtr<GtkWindow>::retain(m_deps.window)) {
    WebKitWebView* view = m_deps.webView;
    WebKitSettings* webSettings = webkit_web_view_get_settings(view);
    // The page's own scripts may write the clipboard after an await (an image made from a canvas
    // blob): the user's gesture has lapsed by then. Reading stays behind the engine's paste rules.
    webkit_settings_set_javascript_can_access_clipboard(webSettings, TRUE);

    WebKitWebContext* context = webkit_web_view_get_context(view);
    const auto languages = spellCheckingLanguages(g_get_language_names());
    std::vector<const char*> names;
    names.reserve(languages.size() + 1);
    for (const auto& language : languages) names.push_back(language.c_str());
    names.push_back(nullptr);
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
    webkit_web_context_set_spell_checking_languages(context, names.data());
    log::info("Spell checking in {}", nlohmann::json(languages).dump());

    m_zoomPercent = static_cast<int>(m_deps.settings->integerValue(settings::kZoomPercent));
    if (m_zoomPercent < kZoomSteps.front() || m_zoomPercent > kZoomSteps.back()) m_zoomPercent = 100;
    webkit_web_view_set_zoom_level(view, m_zoomPercent / 100.0);

    installKeys();
    installWheelZoom();
    installNotifications();
    installPictureDrops();
}

WebPlatform::~WebPlatform() {
    g_signal_handlers_disconnect_by_data(m_deps.webView, this);
    g_signal_handlers_disconnect_by_data(m_deps.window, this);
    g_action_map_remove_action(G_ACTION_MAP(m_deps.application), kNotificationAction);
    if (m_drop) g_signal_handlers_disconnect_by_data(m_drop.get(), this);
    g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
    // A frame change still waiting is written now.
    if (m_frameChanged) rememberWindowFrame();
}

double WebPlatform::zoomLevel() const {
    return webkit_web_view_get_zoom_level(m_deps.webView);
}

void WebPlatform::setZoomPercent(int percent) {
    m_zoomPercent = std::clamp(percent, kZoomSteps.front(), kZoomSteps.back());
    webkit_web_view_set_zoom_level(m_deps.webView, m_zoomPercent / 100.0);
    m_deps.settings->setInteger(settings::kZoomPercent, m_zoomPercent);
    log::info("Page zoom {}%", m_zoomPercent);
}

// Zoom keys come after the page: the window's shortcuts run in the bubble phase, once the web view
// has let the key go (a page that handles Ctrl+plus itself keeps it). F7 is taken earlier, in the
// capture phase: GTK's own binding for it (caret browsing) aborts the process inside GtkTextView
// with this engine.
void WebPlatform::installKeys() {
    m_keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(m_keys, GTK_PHASE_CAPTURE);
    gtk_event_controller_set_name(m_keys, "pp-caret-browsing-guard");
    g_signal_connect(
        m_keys, "key-pressed",
        G_CALLBACK(+[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state, gpointer data) -> gboolean {
            return static_cast<WebPlatform*>(data)->onKeyPressed(keyval, state, true);
        }),
        this);
    g_signal_connect(m_keys, "key-released",
                     G_CALLBACK(+[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType state, gpointer data) {
                         static_cast<WebPlatform*>(data)->onKeyPressed(keyval, state, false);
                     }),
                     this);
    gtk_widget_add_controller(GTK_WIDGET(m_deps.window), m_keys);

    GtkEventController* shortcuts = gtk_shortcut_controller_new();
    gtk_event_controller_set_propagation_phase(shortcuts, GTK_PHASE_BUBBLE);
    gtk_event_controller_set_name(shortcuts, "pp-zoom-keys");
    struct ZoomKey {
        guint keyval;
        int direction;
    };
    // Every layout reaches one of these: "plus" needs Shift on some, "equal" shares its key on
    // others, and the keypad has its own.
    const std::array<ZoomKey, 8> keys = {{{GDK_KEY_plus, 1},
                                          {GDK_KEY_equal, 1},
                                          {GDK_KEY_KP_Add, 1},
                                          {GDK_KEY_minus, -1},
                                          {GDK_KEY_underscore, -1},
                                          {GDK_KEY_KP_Subtract, -1},
                                          {GDK_KEY_0, 0},
                                          {GDK_KEY_KP_0, 0}}};
    for (const auto& key : keys) {
        struct Step {
            WebPlatform* self;
            Liveness::Watch alive;
            int direction;
        };
        GtkShortcutAction* action = gtk_callback_action_new(
            +[](GtkWidget*, GVariant*, gpointer data) -> gboolean {
                auto* step = static_cast<Step*>(data);
                if (!step->alive.alive()) return FALSE;
                step->self->setZoomPercent(nextZoomPercent(step->self->m_zoomPercent, step->direction));
                return TRUE;
            },
            new Step{this, m_liveness.watch(), key.direction}, +[](gpointer data) { delete static_cast<Step*>(data); });
        gtk_shortcut_controller_add_shortcut(
            GTK_SHORTCUT_CONTROLLER(shortcuts),
            gtk_shortcut_new(gtk_keyval_trigger_new(key.keyval, GDK_CONTROL_MASK), action));
    }
    gtk_widget_add_controller(GTK_WIDGET(m_deps.window), shortcuts);
}

// The page gets F7 as script events on its focused element: handed to the web view itself, the
// key comes back to the window's bindings once the page lets it go, and GTK's caret browsing
// ends the process. Pressed and released both stop here.
bool WebPlatform::onKeyPressed(guint keyval, GdkModifierType state, bool pressed) {
    if (keyval != GDK_KEY_F7) return false;
    const std::string init = std::string("{key: 'F7', code: 'F7', bubbles: true, cancelable: true, composed: true") +
                             ", ctrlKey: " + ((state & GDK_CONTROL_MASK) ? "true" : "false") +
                             ", shiftKey: " + ((state & GDK_SHIFT_MASK) ? "true" : "false") +
                             ", altKey: " + ((state & GDK_ALT_MASK) ? "true" : "false") + "}";
    m_deps.page->evaluateScript(
        "(document.activeElement || document.body || document).dispatchEvent(new KeyboardEvent('" +
            std::string(pressed ? "keydown" : "keyup") + "', " + init + "))",
        nullptr);
    return true;
}

// Ctrl+wheel zooms, as in browsers; other wheel turns are the page's.
void WebPlatform::installWheelZoom() {
    m_wheel = gtk_event_controller_scroll_new(
        static_cast<GtkEventControllerScrollFlags>(GTK_EVENT_CONTROLLER_SCROLL_VERTICAL));
    gtk_event_controller_set_propagation_phase(m_wheel, GTK_PHASE_CAPTURE);
    gtk_event_controller_set_name(m_wheel, "pp-wheel-zoom");
    g_signal_connect(
        m_wheel, "scroll",
        G_CALLBACK(+[](GtkEventControllerScroll* controller, double, double dy, gpointer data) -> gboolean {
            const auto state = gtk_event_controller_get_current_event_state(GTK_EVENT_CONTROLLER(controller));
            if (!(state & GDK_CONTROL_MASK) || dy == 0) return FALSE;
            auto* self = static_cast<WebPlatform*>(data);
            self->setZoomPercent(nextZoomPercent(self->m_zoomPercent, dy < 0 ? 1 : -1));
            return TRUE;
        }),
        this);
    gtk_widget_add_controller(GTK_WIDGET(m_deps.webView), m_wheel);
}

bool WebPlatform::isOwnOrigin(const char* uri) const {
    if (!uri) return false;
    const std::string prefix = m_deps.origin() + "/";
    return std::string(uri).rfind(prefix, 0) == 0;
}

// The application's own origin may show notifications: its permission reads "granted" from the
// first page load on, and a request of the page is granted. Other origins are denied.
void WebPlatform::installNotifications() {
    WebKitWebContext* context = webkit_web_view_get_context(m_deps.webView);
    WebKitSecurityOrigin* own = webkit_security_origin_new_for_uri(m_deps.origin().c_str());
    GList* allowed = g_list_append(nullptr, own);
    webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
    g_list_free(allowed);
    webkit_security_origin_unref(own);

    g_signal_connect(m_deps.webView, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer data) -> gboolean {
                         return static_cast<WebPlatform*>(data)->onPermissionRequest(request);
                     }),
                     this);
    g_signal_connect(m_deps.webView, "show-notification",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNotification* notification, gpointer data) -> gboolean {
                         return static_cast<WebPlatform*>(data)->onShowNotification(notification);
                     }),
                     this);

    GSimpleAction* action = g_simple_action_new(kNotificationAction, G_VARIANT_TYPE_UINT64);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
                         static_cast<WebPlatform*>(data)->notificationClicked(g_variant_get_uint64(parameter));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(m_deps.application), G_ACTION(action));
    g_object_unref(action);
}

// The page's `Notification.requestPermission()` asks even though its origin holds the permission
// already, and a denial would take it back. The request does not name the frame that asks: it is
// granted while the view shows the application's own page.
bool WebPlatform::onPermissionRequest(WebKitPermissionRequest* request) {
    if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return false;
    const char* uri = webkit_web_view_get_uri(m_deps.webView);
    if (isOwnOrigin(uri)) {
        log::info("Notifications allowed for the application's page");
        webkit_permission_request_allow(request);
    } else {
        log::info("Notifications denied for {}", uri ? uri : "(none)");
        webkit_permission_request_deny(request);
    }
    return true;
}

// Shown as the application's desktop notification; a click raises the window and reaches the
// page's "click" handler.
bool WebPlatform::onShowNotification(WebKitNotification* notification) {
    const uint64_t id = webkit_notification_get_id(notification);
    const char* title = webkit_notification_get_title(notification);
    const char* body = webkit_notification_get_body(notification);
    const std::string notificationId = "web-" + std::to_string(id);
    auto shown = GObjectPtr<GNotification>::adopt(g_notification_new(title ? title : ""));
    if (body && *body) g_notification_set_body(shown.get(), body);
    const std::string action = std::string("app.") + kNotificationAction;
    g_notification_set_default_action_and_target_value(shown.get(), action.c_str(), g_variant_new_uint64(id));
    g_application_send_notification(G_APPLICATION(m_deps.application), notificationId.c_str(), shown.get());
    m_notifications[id] = GObjectPtr<WebKitNotification>::retain(notification);
    g_signal_connect(notification, "closed", G_CALLBACK(+[](WebKitNotification* closed, gpointer data) {
                         auto* self = static_cast<WebPlatform*>(data);
                         const uint64_t closedId = webkit_notification_get_id(closed);
                         const std::string name = "web-" + std::to_string(closedId);
                         g_application_withdraw_notification(G_APPLICATION(self->m_deps.application), name.c_str());
                         g_signal_handlers_disconnect_by_data(closed, data);
                         self->m_notifications.erase(closedId);
                     }),
                     this);
    log::info("Web notification {} shown: {}", id, title ? title : "");
    // End-to-end tests: the desktop's click on the notification, through the same action.
    if (std::getenv("PASSEPARTOUT_E2E_CLICK_NOTIFICATIONS") && testMode()) {
        auto application = GObjectPtr<GApplication>::retain(G_APPLICATION(m_deps.application));
        mainqueue::postAfter(std::chrono::milliseconds(500), [application, id] {
            g_action_group_activate_action(G_ACTION_GROUP(application.get()), kNotificationAction,
                                           g_variant_new_uint64(id));
        });
    }
    return true;
}

void WebPlatform::notificationClicked(uint64_t id) {
    gtk_window_present(m_deps.window);
    const auto found = m_notifications.find(id);
    if (found == m_notifications.end()) return;
    log::info("Web notification {} clicked", id);
    webkit_notification_clicked(found->second.get());
}

// Picture files dropped onto the page. Folders keep their own drop target on the window, which
// comes first (capture phase on the window); a drag without folders reaches this target on the
// web view, which takes it when it holds picture files and hands them to the page.
void WebPlatform::installPictureDrops() {
    m_drop = GObjectPtr<GtkDropTarget>::adopt(gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY));
    gtk_drop_target_set_preload(m_drop.get(), TRUE);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(m_drop.get()), GTK_PHASE_CAPTURE);
    g_signal_connect(m_drop.get(), "notify::value", G_CALLBACK(+[](GtkDropTarget* target, GParamSpec*, gpointer) {
                         const GValue* value = gtk_drop_target_get_value(target);
                         if (!value || !G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return;
                         const auto* files = static_cast<const GdkFileList*>(g_value_get_boxed(value));
                         // Anything else is left to the page's engine.
                         if (droppedPictureFiles(pathsOf(files)).empty()) gtk_drop_target_reject(target);
                     }),
                     nullptr);
    g_signal_connect(
        m_drop.get(), "drop",
        G_CALLBACK(+[](GtkDropTarget*, const GValue* value, double x, double y, gpointer data) -> gboolean {
            if (!value || !G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return FALSE;
            const auto* files = static_cast<const GdkFileList*>(g_value_get_boxed(value));
            return static_cast<WebPlatform*>(data)->deliverPictureDrop(pathsOf(files), x, y);
        }),
        this);
    gtk_widget_add_controller(GTK_WIDGET(m_deps.webView), GTK_EVENT_CONTROLLER(g_object_ref(m_drop.get())));
}

bool WebPlatform::deliverPictureDrop(const std::vector<std::filesystem::path>& items, double x, double y) {
    const auto pictures = droppedPictureFiles(items);
    if (pictures.empty()) return false;
    // The files become `File` objects of the page: their bytes travel in the script as base64.
    nlohmann::json files = nlohmann::json::array();
    for (const auto& picture : pictures) {
        std::error_code error;
        const auto size = std::filesystem::file_size(picture, error);
        if (error || size > kLargestDroppedPicture) {
            log::error("A dropped picture is left out: {} ({})", picture.string(),
                       error ? error.message() : "too large");
            continue;
        }
        auto bytes = readBytes(picture);
        if (!bytes) {
            log::error("A dropped picture cannot be read: {}", picture.string());
            continue;
        }
        const std::string& content = *bytes;
        const auto* data = reinterpret_cast<const guchar*>(content.data());
        GCharPtr encoded(g_base64_encode(data, content.size()));
        struct stat info {};
        const int64_t modifiedMs = ::stat(picture.c_str(), &info) == 0
                                       ? int64_t{info.st_mtim.tv_sec} * 1000 + info.st_mtim.tv_nsec / 1000000
                                       : 0;
        nlohmann::json file;
        file["name"] = picture.filename().string();
        file["type"] = pictureType(picture);
        file["lastModified"] = modifiedMs;
        file["data"] = std::string(encoded.get());
        files.push_back(std::move(file));
    }
    if (files.empty()) return true;
    const std::string script = R"((function (files, x, y) {
  var transfer = new DataTransfer();
  files.forEach(function (f) {
    var raw = atob(f.data), bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    transfer.items.add(new File([bytes], f.name, { type: f.type, lastModified: f.lastModified }));
  });
  var target = document.elementFromPoint(x, y) || document.body || document.documentElement;
  ["dragenter", "dragover", "drop"].forEach(function (type) {
    target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, composed: true,
                                               clientX: x, clientY: y, dataTransfer: transfer }));
  });
})()" + files.dump() + "," + std::to_string(x / zoomLevel()) +
                               "," + std::to_string(y / zoomLevel()) + ");";
    log::info("{} dropped picture file(s) handed to the page", files.size());
    m_deps.page->evaluateScript(script, nullptr);
    return true;
}

void WebPlatform::restoreWindowFrame() {
    const auto width = m_deps.settings->integerValue(settings::kWindowWidth);
    const auto height = m_deps.settings->integerValue(settings::kWindowHeight);
    if (width > 0 && height > 0 && width < 100000 && height < 100000) {
        gtk_window_set_default_size(m_deps.window, static_cast<int>(width), static_cast<int>(height));
    }
    if (m_deps.settings->boolValue(settings::kWindowMaximized)) gtk_window_maximize(m_deps.window);
    // A resize by the user changes the size many times a second: the last one is written, half a
    // second later.
    for (const char* property : {"notify::default-width", "notify::default-height", "notify::maximized"}) {
        g_signal_connect(m_deps.window, property, G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                             auto* self = static_cast<WebPlatform*>(data);
                             if (std::exchange(self->m_frameChanged, true)) return;
                             mainqueue::postAfter(std::chrono::milliseconds(500),
                                                  [self, alive = self->m_liveness.watch()] {
                                                      if (alive.alive() && self->m_frameChanged) {
                                                          self->rememberWindowFrame();
                                                      }
                                                  });
                         }),
                         this);
    }
}

// The size is the one of the unmaximised window (GTK keeps it as the default size while the
// window is maximised), so that leaving the maximised state after a restart gives it back.
void WebPlatform::rememberWindowFrame() {
    m_frameChanged = false;
    const bool maximized = gtk_window_is_maximized(m_deps.window);
    if (m_deps.settings->boolValue(settings::kWindowMaximized) != maximized) {
        m_deps.settings->setBool(settings::kWindowMaximized, maximized);
    }
    if (maximized) return;
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(m_deps.window, &width, &height);
    if (width <= 0 || height <= 0) return;
    if (m_deps.settings->integerValue(settings::kWindowWidth) != width) {
        m_deps.settings->setInteger(settings::kWindowWidth, width);
    }
    if (m_deps.settings->integerValue(settings::kWindowHeight) != height) {
        m_deps.settings->setInteger(settings::kWindowHeight, height);
    }
}

}  // namespace pp::app
