/*
 * Opens a separate web window for the page and reports whether its navigation reached an address
 * matching a pattern. `ModalWebViewController::create` validates the request and builds a
 * non-resizable window and web view. `show` then puts the view in the window, deactivates the
 * other windows, copies cookies, and loads the URL. `onDecidePolicy` watches every response and
 * answers on a match. Any other end of the window answers through `answerUnmatched`, and
 * exchanging `m_completion` keeps the answer to one. `WebviewWebObject` binds "open" and "close"
 * and holds one controller at a time, so a new "open" releases the previous window.
 */
#include "app/ModalWebView.h"

#include "app/GtkSupport.h"
#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "core/bridge/FunctionBinder.h"
#include "core/common/LocalURL.h"
#include "core/general/GeneralWebObject.h"

#include <libsoup/soup.h>

namespace pp::app {

// Validation happens before anything is built, so a missing URL or an uncompilable pattern answers
// inputInvalid at once and returns null. A missing pattern is accepted; then no response can
// match, and only closing the window answers.
std::unique_ptr<ModalWebViewController> ModalWebViewController::create(const ModalWebViewEnvironment& environment,
                                                                       std::optional<std::string> url,
                                                                       std::optional<std::string> pattern, int width,
                                                                       int height, Completion completion) {
    if (!url) {
        log::error("URL was nil");
        completion(std::nullopt, GeneralError::inputInvalid);
        return nullptr;
    }
    std::optional<UrlPattern> compiled;
    if (pattern) {
        compiled = UrlPattern::compile(*pattern);
        if (!compiled) {
            log::error("Invalid regex pattern: {}", *pattern);
            completion(std::nullopt, GeneralError::inputInvalid);
            return nullptr;
        }
    }
    std::unique_ptr<ModalWebViewController> controller(
        new ModalWebViewController(environment, *url, std::move(compiled), std::move(completion)));
    // The default size plus an equal size request, on a window made non-resizable, fix the window
    // at the requested width and height.
    gtk_window_set_default_size(GTK_WINDOW(controller->m_window), width, height);
    gtk_widget_set_size_request(controller->m_window, width, height);
    return controller;
}

ModalWebViewController::ModalWebViewController(const ModalWebViewEnvironment& environment, std::string url,
                                               std::optional<UrlPattern> pattern, Completion completion)
    : m_env(environment), m_url(std::move(url)), m_pattern(std::move(pattern)), m_completion(std::move(completion)) {
    m_window = gtk_window_new();
    gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
    gtk_window_set_title(GTK_WINDOW(m_window), m_env.bundle->name().c_str());
    auto windows = m_env.windows();
    // The window is made transient for the first window the environment lists; with no windows it
    // has no parent.
    if (!windows.empty()) gtk_window_set_transient_for(GTK_WINDOW(m_window), windows.front()->gtkWindow());
    // The destroy signal covers every way the window ends, including the user closing it and
    // `close`.
    g_signal_connect(m_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<ModalWebViewController*>(data)->onWindowClosed();
                     }),
                     this);

    // Sinking the floating reference leaves `m_webview` as an owner, so the view stays alive while
    // it is outside the window.
    m_webview = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(
        g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", m_env.session, nullptr))));
    webkit_settings_set_user_agent(webkit_web_view_get_settings(m_webview.get()), m_env.userAgent.c_str());
    if (m_env.settings->boolValue(settings::kEnableDebugging)) {
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(m_webview.get()), TRUE);
    }
    g_signal_connect(m_webview.get(), "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) -> gboolean {
                         return static_cast<ModalWebViewController*>(data)->onDecidePolicy(decision, type);
                     }),
                     this);
    // A failure is only recorded here, and the window stays open; the error reaches the completion
    // when the window later closes unmatched.
    g_signal_connect(m_webview.get(), "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer data) -> gboolean {
                         auto* self = static_cast<ModalWebViewController*>(data);
                         // A navigation we cancelled ourselves is no failure.
                         if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                             g_error_matches(error, WEBKIT_POLICY_ERROR,
                                             WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
                             return FALSE;
                         }
                         log::error("Connection failed with error: {}", error->message);
                         self->m_matchedURL.reset();
                         self->m_error = GeneralError::httpConnectionFailure;
                         return FALSE;
                     }),
                     this);
}

// The handlers are disconnected before the window is destroyed, so destruction does not call
// `onWindowClosed` on an object that is being torn down.
ModalWebViewController::~ModalWebViewController() {
    answerUnmatched();
    if (m_webview) g_signal_handlers_disconnect_by_data(m_webview.get(), this);
    if (m_window) {
        g_signal_handlers_disconnect_by_data(m_window, this);
        GtkWidget* window = m_window;
        m_window = nullptr;
        // Closing through the destructor still reactivates the other windows.
        setOthersDeactivated(false);
        gtk_window_destroy(GTK_WINDOW(window));
    }
    // The pending keep-in-front timer holds a raw `this`, so it must be removed here.
    if (m_keepInFront) g_source_remove(m_keepInFront);
}

void ModalWebViewController::show() {
    gtk_window_set_child(GTK_WINDOW(m_window), GTK_WIDGET(m_webview.get()));
    gtk_window_present(GTK_WINDOW(m_window));
    // The other windows stay deactivated until `onWindowClosed` or the destructor turns them back.
    setOthersDeactivated(true);
    // Keep in front: while the window is shown and debugging is off, it takes the focus back
    // three seconds after losing it.
    g_signal_connect(m_window, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                         auto* self = static_cast<ModalWebViewController*>(data);
                         if (!self->m_window || gtk_window_is_active(GTK_WINDOW(self->m_window))) return;
                         if (self->m_env.settings->boolValue(settings::kEnableDebugging)) return;
                         if (self->m_keepInFront) return;
                         self->m_keepInFront = g_timeout_add_seconds(
                             3,
                             +[](gpointer inner) -> gboolean {
                                 auto* controller = static_cast<ModalWebViewController*>(inner);
                                 controller->m_keepInFront = 0;
                                 if (controller->m_window) gtk_window_present(GTK_WINDOW(controller->m_window));
                                 return G_SOURCE_REMOVE;
                             },
                             self);
                     }),
                     this);
    // Loading starts only after the cookie copy finishes, so the first request already carries the
    // copied cookies.
    copyCookiesThenLoad();
}

// Without a web app server host, nothing is copied and the load starts at once. Otherwise cookies
// are read from the main session, or from this session when there is no main one.
void ModalWebViewController::copyCookiesThenLoad() {
    const auto host = webAppServerHost(*m_env.bundle);
    WebKitCookieManager* cookies = webkit_network_session_get_cookie_manager(m_env.session);
    WebKitCookieManager* mainCookies =
        webkit_network_session_get_cookie_manager(m_env.mainSession ? m_env.mainSession : m_env.session);
    if (!host) {
        load();
        return;
    }
    // The controller may be released while the store answers ("close" or another "open" right
    // after "open"): the copy works on its own data only, and the load asks whether the
    // controller still lives.
    webkit_cookie_manager_get_all_cookies(
        mainCookies, nullptr, finishAsync,
        asyncUserData([this, alive = m_liveness.watch(), cookies, sessionCookieName = m_env.sessionCookieName,
                       localHost = localServerHost(), host = *host](GObject* source, GAsyncResult* result) {
            // A read error is ignored; a null list just means no copies, and the load still runs.
            GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
            std::vector<SoupCookie*> copies;
            for (GList* item = list; item; item = item->next) {
                auto* cookie = static_cast<SoupCookie*>(item->data);
                if (!copiesCookieToServerHost(soup_cookie_get_domain(cookie), soup_cookie_get_name(cookie), localHost,
                                              sessionCookieName)) {
                    continue;
                }
                SoupCookie* duplicate = soup_cookie_copy(cookie);
                // Only the copy's domain is changed to the server host; the originals are freed
                // with the list below.
                soup_cookie_set_domain(duplicate, host.c_str());
                copies.push_back(duplicate);
            }
            g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
            // `finish` goes through the main queue and checks the liveness token, so a controller
            // released in the meantime never loads.
            auto finish = [this, alive] {
                mainqueue::post([this, alive] {
                    if (alive.alive()) load();
                });
            };
            if (copies.empty()) {
                finish();
                return;
            }
            // The shared counter tracks adds still outstanding, and the last callback to finish
            // triggers the load. Example: 3 copies count down 2, 1, 0, and only the callback that
            // reaches 0 posts the load.
            auto remaining = std::make_shared<size_t>(copies.size());
            for (SoupCookie* duplicate : copies) {
                webkit_cookie_manager_add_cookie(
                    cookies, duplicate, nullptr, finishAsync,
                    asyncUserData([remaining, finish](GObject* manager, GAsyncResult* added) {
                        webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(manager), added, nullptr);
                        if (--*remaining == 0) finish();
                    }));
                soup_cookie_free(duplicate);
            }
        }));
}

void ModalWebViewController::load() {
    // A window that has already closed has a null `m_window`, so a late posted load does nothing.
    if (!m_window) return;
    loadWithUserAgent(m_webview.get(), m_url, m_env.userAgent);
}

bool ModalWebViewController::onDecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Only response decisions are checked; returning false leaves every other decision to WebKit's
    // default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
    auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(responseDecision);
    const char* uri = webkit_uri_response_get_uri(response);
    const std::string text = uri ? uri : "";
    if (m_pattern && m_pattern->matches(text)) {
        m_error = GeneralError::noError;
        m_matchedURL = text;
        // Ignoring the matched response stops the web view from loading the matched page.
        webkit_policy_decision_ignore(decision);
        // The match answers, and nothing else may answer after it.
        auto completion = std::exchange(m_completion, nullptr);
        // Close after the decision has been delivered; the completion may release us.
        mainqueue::post([this, alive = m_liveness.watch(), completion, text] {
            if (!alive.alive()) return;
            close();
            if (completion) completion(text, std::nullopt);
        });
        return true;
    }
    const guint status = webkit_uri_response_get_status_code(response);
    // Only codes of 401 and above count as failures; 400 itself passes. The response is dropped
    // and the error is kept for the answer when the window closes.
    if (status > 400) {
        log::error("Status code > 400: {} {}", status, text);
        m_matchedURL.reset();
        m_error = GeneralError::httpStatusError;
        webkit_policy_decision_ignore(decision);
        return true;
    }
    return false;
}

void ModalWebViewController::close() {
    // No answer is sent here; it comes from the destroy signal through `onWindowClosed`.
    if (m_window) gtk_window_destroy(GTK_WINDOW(m_window));
}

void ModalWebViewController::answerUnmatched() {
    auto completion = std::exchange(m_completion, nullptr);
    if (!completion) return;
    // A window that ends without a recorded error reports httpCancelled. Example: after a
    // connection failure, a user close reports httpConnectionFailure.
    completion(std::nullopt, m_error == GeneralError::noError ? GeneralError::httpCancelled : m_error);
}

void ModalWebViewController::onWindowClosed() {
    answerUnmatched();
    // Clearing `m_window` makes `isOpen` false and turns pending loads and timers into no-ops.
    m_window = nullptr;
    if (m_webview) g_signal_handlers_disconnect_by_data(m_webview.get(), this);
    m_webview.reset();
    if (m_keepInFront) {
        g_source_remove(m_keepInFront);
        m_keepInFront = 0;
    }
    setOthersDeactivated(false);
}

void ModalWebViewController::setOthersDeactivated(bool deactivated) {
    // This applies to whichever windows the environment lists at the moment of the call.
    for (Window* window : m_env.windows()) window->setSimulateDeactivation(deactivated);
}

WebviewWebObject::WebviewWebObject(ModalWebViewEnvironment environment) : m_env(std::move(environment)) {
    FunctionBinder(*this, m_functions)
        .bind("open",
              [this](ModalWebViewRequest open, const Responder& responder) {
                  // An invalid request is rejected before any controller or window exists.
                  if (!open.hasValidURL()) {
                      log::error("Error in open WebViewRequest: {}", caseName(GeneralError::inputInvalid));
                      return responder.reject(GeneralError::inputInvalid);
                  }
                  // A matched address fulfills with that address. httpCancelled is rejected with
                  // only an info log, any other error is rejected, and noError fulfills with no
                  // value.
                  auto completion = [responder](std::optional<std::string> matched, std::optional<GeneralError> error) {
                      if (matched && !error) {
                          log::debug("Success response: {}", *matched);
                          responder.fulfill(*matched);
                      } else if (error == GeneralError::httpCancelled) {
                          log::info("The modal web window closed without reaching its address");
                          responder.reject(*error);
                      } else if (error) {
                          log::error("Error in open WebViewRequest: {}", caseName(*error));
                          if (*error == GeneralError::noError) {
                              responder.fulfill();
                          } else {
                              responder.reject(*error);
                          }
                      }
                  };
                  auto controller = ModalWebViewController::create(m_env, open.url, open.regex, open.windowWidth(),
                                                                   open.windowHeight(), completion);
                  // A failed create has already rejected the responder through the completion.
                  if (!controller) return;
                  // The previous controller is released (and its window with it).
                  m_current = std::move(controller);
                  m_current->show();
              })
        .bind("close", [this] { closeWindow(); });
}

void WebviewWebObject::closeWindow() {
    // `close` lets the destroy path answer, and the reset after it finds the completion already
    // taken.
    if (m_current) m_current->close();
    m_current.reset();
}

}  // namespace pp::app
