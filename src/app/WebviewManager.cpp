#include "app/WebviewManager.h"

#include "app/ContextMenu.h"
#include "app/GtkSupport.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/TestPanels.h"
#include "core/common/LocalURL.h"
#include "core/update/IncrementalUpdateManager.h"

#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace pp::app {

std::string printSetupScript() {
    // "beforeprint" comes first, so that what the page prepares for print is what gets printed;
    // "afterprint" follows when the print job has ended (PrintManager).
    return "window.print = function() { window.dispatchEvent(new Event('beforeprint')); "
           "_osx.notifications.postNotification('VQPrintNotification'); }";
}

namespace {

std::optional<nlohmann::json> parseJson(const char* text) {
    if (!text) return std::nullopt;
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

std::string localizedOr(const Bundle& bundle, const std::string& key, const std::string& fallback) {
    std::string text = bundle.localized(key);
    return text == key ? fallback : text;
}

std::string escapedHtml(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

// The page shown in place of one of the application's own pages that did not load. It stands at
// the failed address, so its button loads that address again.
std::string loadFailedPage(const Bundle& bundle, const std::string& uri, const std::string& reason) {
    const std::string title = localizedOr(bundle, "platform.loadFailed.title", "This page could not be loaded");
    const std::string retry = localizedOr(bundle, "platform.loadFailed.retry", "Retry");
    // The address as a script string inside an attribute: JSON-quoted, then HTML-escaped.
    const std::string target =
        escapedHtml(nlohmann::json(uri).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + escapedHtml(title) +
           "</title><style>body{font-family:sans-serif;display:flex;flex-direction:column;align-items:center;"
           "justify-content:center;height:90vh;color:#333}p{color:#666;max-width:40em;text-align:center}"
           "button{font-size:1.1em;padding:.4em 1.4em}</style></head><body><h1 id=\"passepartout-load-failed\">" +
           escapedHtml(title) + "</h1><p>" + escapedHtml(reason) + "</p><button id=\"passepartout-retry\" " +
           "onclick=\"location.replace(" + target + ")\">" + escapedHtml(retry) + "</button></body></html>";
}

// Test mode: the test names the button to press ("ok" or "cancel") once the alert is up.
void answerFromTestHook(GtkWidget* alert) {
    const auto answers = testAnswersFile("PASSEPARTOUT_TEST_DIALOGS");
    if (auto answer = answers ? takeTestAnswer(*answers) : std::nullopt) {
        const int response = *answer == "ok" ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL;
        auto shown = GObjectPtr<GtkDialog>::retain(GTK_DIALOG(alert));
        mainqueue::postAfter(std::chrono::milliseconds(300),
                             [shown, response] { gtk_dialog_response(shown.get(), response); });
    }
}

std::optional<nlohmann::json> toJson(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value)) return std::nullopt;
    GCharPtr text(jsc_value_to_json(value, 0));
    return parseJson(text.get());
}

}  // namespace

// Collects the reply and removal scripts of one main-loop turn and evaluates them together, in
// order, in one call: one trip to the web process instead of three per bridge call. Each script
// runs in its own try block, so that an answer whose page code throws does not take the answers
// behind it down with it.
class WebviewManager::BridgeSink : public ScriptSink, public std::enable_shared_from_this<BridgeSink> {
public:
    explicit BridgeSink(WebKitWebView* view) : m_view(view) {}
    void evaluateBridgeScript(const std::string& script) override {
        m_pending += "try{";
        m_pending += script;
        m_pending += "}catch(e){console.error(e)}\n";
        if (m_flushScheduled) return;
        m_flushScheduled = true;
        // Scripts made by tasks of the main queue go out on the next turn; the source holds the
        // sink weakly, so a sink released before then is not touched.
        g_idle_add_full(
            G_PRIORITY_DEFAULT, &BridgeSink::flush, new std::weak_ptr<BridgeSink>(weak_from_this()),
            +[](gpointer data) { delete static_cast<std::weak_ptr<BridgeSink>*>(data); });
    }
    void detach() { m_view = nullptr; }
    // Evaluates what waits now. Called when a bridge message has been handled, so that the
    // answers of a call that answers at once leave in the same turn, as the call came in. A
    // scheduled flush still runs and finds nothing, or what came after.
    void flushNow() {
        std::string script = std::exchange(m_pending, {});
        if (m_view && !script.empty()) {
            webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        }
    }

private:
    static gboolean flush(gpointer data) {
        if (auto self = static_cast<std::weak_ptr<BridgeSink>*>(data)->lock()) {
            self->m_flushScheduled = false;
            self->flushNow();
        }
        return G_SOURCE_REMOVE;
    }
    WebKitWebView* m_view;
    std::string m_pending;
    bool m_flushScheduled = false;
};

Result<std::unique_ptr<WebviewManager>, LaunchFailure> WebviewManager::create(Dependencies dependencies) {
    const Bundle& bundle = *dependencies.bundle;
    auto objects = bundle.readResource("objects", "js");
    if (!objects) return fail(LaunchFailure{"Could not load script bridge 'objects.js'"});
    auto proxy = bundle.readResource("ajax-proxy", "js");
    if (!proxy) return fail(LaunchFailure{"Could not load script bridge 'ajax-proxy.js'"});
    std::string printScript = printSetupScript();
    if (printScript.empty()) return fail(LaunchFailure{"Could not load print script"});
    BridgeScripts scripts{std::move(*objects), std::move(*proxy), std::move(printScript)};
    return std::unique_ptr<WebviewManager>(new WebviewManager(std::move(dependencies), std::move(scripts)));
}

WebviewManager::WebviewManager(Dependencies dependencies, BridgeScripts scripts)
    : m_deps(std::move(dependencies)), m_scripts(std::move(scripts)) {
    m_userAgent = userAgentText(*m_deps.bundle);
    m_consentObserver = NotificationCenter::shared().addObserver("C0002", [this](const Notification& notification) {
        const int64_t* integer = std::any_cast<int64_t>(&notification.object);
        const int* small = std::any_cast<int>(&notification.object);
        const bool consented = (integer && *integer == 1) || (small && *small == 1);
        setLocalStorageItem("COOKIECONSENT", consented ? "YES" : "NO");
    });
    m_reloadObserver =
        NotificationCenter::shared().addObserver(kWebApplicationShouldReloadNotification, [this](const Notification&) {
            if (!m_webview) return;
            log::info("Loading the web application again");
            webkit_web_view_reload(m_webview);
        });
}

WebviewManager::~WebviewManager() {
    closeWebView();
}

void WebviewManager::closeWebView() {
    m_closed = true;
    for (GtkWindow* window : std::exchange(m_secondaryWindows, {})) {
        g_signal_handlers_disconnect_by_data(window, this);
        gtk_window_destroy(window);
    }
    if (m_sink) m_sink->detach();
    if (m_userContent) g_signal_handlers_disconnect_by_data(m_userContent.get(), this);
    if (!m_webview) return;
    g_signal_handlers_disconnect_by_data(m_webview, this);
    WebKitWebView* view = std::exchange(m_webview, nullptr);
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view))) {
        if (GTK_IS_BOX(parent)) gtk_box_remove(GTK_BOX(parent), GTK_WIDGET(view));
    }
    g_object_unref(view);
}

WebKitWebView* WebviewManager::webview() {
    if (!m_webview && !m_closed) build();
    return m_webview;
}

std::string WebviewManager::serverOrigin() const {
    return "http://" + m_deps.serverHost() + ":" + std::to_string(m_deps.serverPort());
}

std::string WebviewManager::startPageURL() const {
    return serverOrigin() + "/_webapp/index.html";
}

void WebviewManager::build() {
    m_valueInjecter = std::make_unique<ValueInjecter>(*this, m_deps.values);
    const std::string proxyURL = serverOrigin() + "/__veq_proxy/";
    const std::vector<std::string> scripts = {
        m_seal.script(),
        m_scripts.objects,
        m_valueInjecter->valuesScript(),
        "var __veq_proxy_url = \"" + proxyURL + "\";\n" + m_scripts.proxy,
        m_scripts.print,
    };

    m_userContent = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    for (const auto& bridgeSource : scripts) {
        // Windows the page opens share this content manager with the main view (WebKit relates
        // them), but the bridge answers the main view only: they get none of it, and reach the
        // container through their opener.
        const std::string source = "if (!window.opener) {\n" + bridgeSource + "\n}";
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(m_userContent.get(), script);
        webkit_user_script_unref(script);
    }
    for (const auto& source : m_deps.driverScripts) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(m_userContent.get(), script);
        webkit_user_script_unref(script);
    }
    g_signal_connect(m_userContent.get(), "script-message-received::allMessages",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, gpointer data) {
                         static_cast<WebviewManager*>(data)->onScriptMessage(value);
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(m_userContent.get(), "allMessages", nullptr);

    m_webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", m_deps.networkSession,
                                             "user-content-manager", m_userContent.get(), nullptr));
    g_object_ref_sink(m_webview);

    m_sink = std::make_shared<BridgeSink>(m_webview);
    m_deps.messageHandler->setScriptSink(m_sink);

    connectNavigationRules(m_webview);
    g_signal_connect(
        m_webview, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer data) -> gboolean {
            return static_cast<WebviewManager*>(data)->onContextMenu(menu);
        }),
        this);
    g_signal_connect(m_webview, "script-dialog",
                     G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
                         return static_cast<WebviewManager*>(data)->onScriptDialog(dialog);
                     }),
                     this);
    g_signal_connect(m_webview, "run-file-chooser",
                     G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) -> gboolean {
                         return static_cast<WebviewManager*>(data)->onRunFileChooser(request);
                     }),
                     this);
    g_signal_connect(m_webview, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         switch (event) {
                             case WEBKIT_LOAD_STARTED: log::verbose("did Start"); break;
                             case WEBKIT_LOAD_COMMITTED: log::verbose("did commit"); break;
                             case WEBKIT_LOAD_FINISHED: log::verbose("did finish"); break;
                             default: break;
                         }
                     }),
                     nullptr);
    // A web process that ends while the page starts tells the update's probation that this
    // version of the web application did not start.
    g_signal_connect(m_webview, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                         log::error("The web process ended ({})", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                                                                  : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                                      ? "memory limit"
                                                                      : "terminated by the application");
                         NotificationCenter::shared().post(kWebProcessDidTerminateNotification);
                     }),
                     nullptr);

    if (std::getenv("PASSEPARTOUT_INSPECTOR") || (m_deps.debugging && m_deps.debugging())) {
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(m_webview), TRUE);
    }
}

void WebviewManager::loadStartPage() {
    WebKitWebView* view = webview();
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view), m_userAgent.c_str());

    // The server refuses requests without the session cookie; it must be in the store before the
    // first request leaves.
    SoupCookie* cookie = soup_cookie_new(m_deps.sessionCookieName.c_str(), m_deps.sessionCookieValue.c_str(),
                                         m_deps.serverHost().c_str(), "/", -1);
    soup_cookie_set_http_only(cookie, TRUE);
    soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_STRICT);
    WebKitCookieManager* cookies = webkit_network_session_get_cookie_manager(m_deps.networkSession);
    webkit_cookie_manager_add_cookie(
        cookies, cookie, nullptr, finishAsync,
        asyncUserData(whileAlive(m_liveness.watch(), [this](GObject* source, GAsyncResult* result) {
            GErrorHolder error;
            if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, error.out())) {
                log::error("Could not set the session cookie: {}", error.message());
            }
            if (m_webview) loadWithUserAgent(m_webview, startPageURL(), m_userAgent);
        })));
    soup_cookie_free(cookie);
}

void WebviewManager::evaluateScript(const std::string& script, Completion completion) {
    mainqueue::post([this, alive = m_liveness.watch(), script, completion = std::move(completion)]() mutable {
        if (!alive.alive() || !m_webview) {
            if (completion) completion(std::nullopt);
            return;
        }
        auto* box = new Completion(std::move(completion));
        webkit_web_view_evaluate_javascript(
            m_webview, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Completion> done(static_cast<Completion*>(data));
                GErrorHolder error;
                JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out());
                if (*done) (*done)(value ? toJson(value) : std::nullopt);
                if (value) g_object_unref(value);
                if (error) log::error("Error evaluating webscript: {}", error.message());
            },
            box);
    });
}

void WebviewManager::setLocalStorageItem(const std::string& key, const std::string& value) {
    // Callers pass fixed texts only (the consent values); the page's own names never get here.
    evaluateScript("window.localStorage.setItem('" + key + "', '" + value + "');", nullptr);
}

void WebviewManager::cleanUp(WebKitNetworkSession* session) {
    webkit_website_data_manager_clear(
        webkit_network_session_get_website_data_manager(session), WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
            webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
            log::info("Webview cleaned");
        },
        nullptr);
}

void WebviewManager::cleanWebviewCache(WebKitNetworkSession* session) {
    const auto types =
        static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_MEMORY_CACHE |
                                            WEBKIT_WEBSITE_DATA_OFFLINE_APPLICATION_CACHE);
    webkit_website_data_manager_clear(
        webkit_network_session_get_website_data_manager(session), types, 0, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
            webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
            log::info("Webview cache cleaned");
        },
        nullptr);
}

void WebviewManager::onScriptMessage(JSCValue* value) {
    // Only the container's own top frame, on the container's origin, may use the bridge: its
    // messages come sealed (JSON text behind the run's secret); other frames' do not.
    GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
    const auto message = text ? m_seal.open(text.get()) : std::nullopt;
    if (!message) {
        log::warning("A bridge message from a frame other than the container's own top frame was dropped");
        return;
    }
    const char* uri = webkit_web_view_get_uri(m_webview);
    const std::string origin = serverOrigin() + "/";
    if (!uri || std::string(uri).rfind(origin, 0) != 0) {
        log::warning("Bridge message from a page of another origin dropped: {}", uri ? uri : "(none)");
        return;
    }
    nlohmann::json body = nlohmann::json::parse(*message, nullptr, false);
    if (body.is_discarded()) body = nlohmann::json();
    // The printed form is only needed for the log line of a malformed message.
    std::string printedBody;
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) printedBody = std::string(*message);
    m_deps.messageHandler->didReceive(body, printedBody);
    m_sink->flushNow();
}

bool WebviewManager::onDecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    const std::string origin = serverOrigin() + "/";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The application's own pages open in a window of the container ("create"): a browser
        // would have no session cookie for them. Everything else goes to the browser.
        if (uri && (isOwnAddress(uri) || std::string(uri) == "about:blank")) return false;
        if (uri && m_deps.openInSystemBrowser) m_deps.openInSystemBrowser(uri);
        webkit_policy_decision_ignore(decision);
        return true;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return false;
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        const std::string target = uri ? uri : "";
        // The main frame never leaves the container's origin: other addresses go to the browser.
        if (target.rfind(origin, 0) != 0 && target.rfind("about:", 0) != 0) {
            log::info("Opening {} in the system browser instead of the main web view", target);
            if (m_deps.openInSystemBrowser) m_deps.openInSystemBrowser(target);
            webkit_policy_decision_ignore(decision);
            return true;
        }
    }
    return false;
}

GtkWindow* WebviewManager::parentWindow() const {
    GtkRoot* root = m_webview ? gtk_widget_get_root(GTK_WIDGET(m_webview)) : nullptr;
    return root ? GTK_WINDOW(root) : nullptr;
}

bool WebviewManager::onScriptDialog(WebKitScriptDialog* dialog) {
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    const char* message = webkit_script_dialog_get_message(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        askToLeavePage(dialog);
        return true;
    }
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        // Text prompts are not offered (the page receives no text), and a leave-page warning
        // lets the page leave. The dialog is answered after this handler has returned: WebKit
        // still uses it when the signal ends.
        const bool leavePage = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
        log::info("Page dialog {}: {}", leavePage ? "before-unload" : "prompt", message ? message : "");
        webkit_script_dialog_ref(dialog);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto* scriptDialog = static_cast<WebKitScriptDialog*>(data);
                if (webkit_script_dialog_get_dialog_type(scriptDialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
                    webkit_script_dialog_confirm_set_confirmed(scriptDialog, TRUE);
                }
                webkit_script_dialog_close(scriptDialog);
                return G_SOURCE_REMOVE;
            },
            dialog, reinterpret_cast<GDestroyNotify>(webkit_script_dialog_unref));
        return true;
    }
    log::info("Page dialog {}: {}", type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? "confirm" : "alert", message ? message : "");
    const Bundle& bundle = *m_deps.bundle;
    GtkWidget* alert = gtk_message_dialog_new(parentWindow(), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE,
                                              "%s", bundle.localized("platform.alert.warning").c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", message ? message : "");
    gtk_dialog_add_button(GTK_DIALOG(alert), bundle.localized("platform.alert.button.ok").c_str(), GTK_RESPONSE_OK);
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
        gtk_dialog_add_button(GTK_DIALOG(alert), bundle.localized("platform.alert.button.cancel").c_str(),
                              GTK_RESPONSE_CANCEL);
    }
    webkit_script_dialog_ref(dialog);
    g_signal_connect(alert, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
                         auto* scriptDialog = static_cast<WebKitScriptDialog*>(data);
                         // One answer per dialog, however often a response comes.
                         g_signal_handlers_disconnect_by_data(self, data);
                         if (webkit_script_dialog_get_dialog_type(scriptDialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                             webkit_script_dialog_confirm_set_confirmed(scriptDialog, response == GTK_RESPONSE_OK);
                         }
                         webkit_script_dialog_close(scriptDialog);
                         webkit_script_dialog_unref(scriptDialog);
                         gtk_window_destroy(GTK_WINDOW(self));
                     }),
                     dialog);
    gtk_window_present(GTK_WINDOW(alert));
    answerFromTestHook(alert);
    return true;
}

bool WebviewManager::onRunFileChooser(WebKitFileChooserRequest* request) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, parentWindow(), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser),
                                         webkit_file_chooser_request_get_select_multiple(request));
    const auto filter = GObjectPtr<GtkFileFilter>::adopt(gtk_file_filter_new());
    for (const char* pattern : {"*.png", "*.jpg", "*.jpeg", "*.heic", "*.PNG", "*.JPG", "*.JPEG", "*.HEIC"}) {
        gtk_file_filter_add_pattern(filter.get(), pattern);
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter.get());
    // Accepting needs a selection, so no paths means the chooser was cancelled.
    runFileChooser(chooser, [fileRequest = GObjectPtr<WebKitFileChooserRequest>::retain(request)](
                                std::vector<std::filesystem::path> paths) {
        if (paths.empty()) {
            webkit_file_chooser_request_cancel(fileRequest.get());
            return;
        }
        std::vector<const char*> list;
        list.reserve(paths.size() + 1);
        for (const auto& path : paths) list.push_back(path.c_str());
        list.push_back(nullptr);
        webkit_file_chooser_request_select_files(fileRequest.get(), list.data());
    });
    return true;
}

// The page's leave-page warning (a reload, a link, a form) asks the user; the page stays unless
// they choose to leave. Quitting closes the web view without unloading the page, so it never asks.
void WebviewManager::askToLeavePage(WebKitScriptDialog* dialog) {
    log::info("Page dialog before-unload: asking whether to leave the page");
    const Bundle& bundle = *m_deps.bundle;
    GtkWidget* alert =
        gtk_message_dialog_new(parentWindow(), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                               localizedOr(bundle, "platform.alert.leavePage", "Leave this page?").c_str());
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(alert), "%s",
        localizedOr(bundle, "platform.alert.leavePage.detail", "Changes you made may not be saved.").c_str());
    gtk_dialog_add_button(GTK_DIALOG(alert), localizedOr(bundle, "platform.alert.button.stay", "Stay").c_str(),
                          GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(alert), localizedOr(bundle, "platform.alert.button.leave", "Leave").c_str(),
                          GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(alert), GTK_RESPONSE_CANCEL);
    webkit_script_dialog_ref(dialog);
    g_signal_connect(alert, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
                         auto* scriptDialog = static_cast<WebKitScriptDialog*>(data);
                         g_signal_handlers_disconnect_by_data(self, data);
                         const bool leave = response == GTK_RESPONSE_OK;
                         log::info("Page dialog before-unload: {}", leave ? "leaving the page" : "staying on the page");
                         webkit_script_dialog_confirm_set_confirmed(scriptDialog, leave ? TRUE : FALSE);
                         webkit_script_dialog_close(scriptDialog);
                         webkit_script_dialog_unref(scriptDialog);
                         gtk_window_destroy(GTK_WINDOW(self));
                     }),
                     dialog);
    gtk_window_present(GTK_WINDOW(alert));
    // Test mode: "ok" leaves, "cancel" stays.
    answerFromTestHook(alert);
}

bool WebviewManager::isOwnAddress(const std::string& uri) const {
    const std::string origin = serverOrigin() + "/";
    return uri.rfind(origin, 0) == 0 || uri.rfind("blob:" + origin, 0) == 0;
}

// The rules every web view of the page follows: it stays on the application's own origin (other
// addresses go to the browser), a failed load of its own pages shows a page with a retry button,
// and `window.open` of its own pages opens a window of the container.
void WebviewManager::connectNavigationRules(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) -> gboolean {
                         return static_cast<WebviewManager*>(data)->onDecidePolicy(decision, type);
                     }),
                     this);
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView* failed, WebKitLoadEvent event, char* uri, GError* error,
                                    gpointer data) -> gboolean {
                         return static_cast<WebviewManager*>(data)->onLoadFailed(failed, event, uri, error);
                     }),
                     this);
    g_signal_connect(
        view, "create",
        G_CALLBACK(+[](WebKitWebView* related, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
            WebKitWebView* created = static_cast<WebviewManager*>(data)->onCreate(related, action);
            return created ? GTK_WIDGET(created) : nullptr;
        }),
        this);
}

bool WebviewManager::onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, const char* uri, GError* error) {
    const std::string address = uri ? uri : "";
    if (event == WEBKIT_LOAD_STARTED) {
        log::verbose("did fail provisional: {}", error->message);
    } else {
        log::verbose("did fail {}", error->message);
    }
    // A load that was stopped, replaced or turned into a download is no failure.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        error->domain == WEBKIT_DOWNLOAD_ERROR) {
        return true;
    }
    if (!isOwnAddress(address)) {
        // Another site that did not answer: the browser tries it, the page stays as it was.
        log::info("Opening {} in the system browser: it did not load in the web view ({})", address, error->message);
        if (m_deps.openInSystemBrowser && address.rfind("http", 0) == 0) m_deps.openInSystemBrowser(address);
        return true;
    }
    log::error("The page {} could not be loaded: {}", address, error->message);
    const std::string page = loadFailedPage(*m_deps.bundle, address, error->message);
    webkit_web_view_load_alternate_html(view, page.c_str(), address.c_str(), address.c_str());
    return true;
}

WebKitWebView* WebviewManager::onCreate(WebKitWebView* related, WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string address = uri ? uri : "";
    if (!address.empty() && address != "about:blank" && !isOwnAddress(address)) {
        if (m_deps.openInSystemBrowser) m_deps.openInSystemBrowser(address);
        return nullptr;
    }
    log::info("Opening a window of the page for {}", address.empty() ? "about:blank" : address);
    // It shares the main view's web process, settings, user scripts and website data; the bridge
    // scripts stay out of it (they run only in a window without an opener).
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, nullptr));
    connectNavigationRules(view);
    GtkWidget* window = gtk_window_new();
    if (GtkWindow* parent = parentWindow()) {
        gtk_window_set_transient_for(GTK_WINDOW(window), parent);
        if (GtkApplication* application = gtk_window_get_application(parent)) {
            gtk_window_set_application(GTK_WINDOW(window), application);
        }
    }
    gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
    m_secondaryWindows.push_back(GTK_WINDOW(window));
    g_object_bind_property(view, "title", window, "title", G_BINDING_DEFAULT);
    g_signal_connect(view, "ready-to-show", G_CALLBACK(+[](WebKitWebView* shown, gpointer) {
                         if (GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(shown)))
                             gtk_window_present(GTK_WINDOW(root));
                     }),
                     nullptr);
    // The page's `window.close()`.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* closing, gpointer) {
                         if (GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(closing)))
                             gtk_window_destroy(GTK_WINDOW(root));
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer data) {
                         log::info("A window of the page closed");
                         auto& windows = static_cast<WebviewManager*>(data)->m_secondaryWindows;
                         std::erase(windows, GTK_WINDOW(gone));
                     }),
                     this);
    return view;
}

bool WebviewManager::onContextMenu(WebKitContextMenu* menu) {
    const bool debugging = std::getenv("PASSEPARTOUT_INSPECTOR") || (m_deps.debugging && m_deps.debugging());
    const auto kept = filterContextMenu(menu, debugging ? InspectorEntry::shown : InspectorEntry::hidden);
    std::string names;
    for (const auto& name : kept) names += (names.empty() ? "" : ",") + name;
    log::info("Context menu: {}", names.empty() ? "(none)" : names);
    // Nothing left: no menu at all.
    return kept.empty();
}

}  // namespace pp::app
