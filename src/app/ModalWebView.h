#pragma once

// The modal web window: a window of its own in front of the main window, with a web view whose
// navigation responses are matched against the page's pattern. While it is shown, the other
// windows are deactivated. Main thread only.

#include "app/Window.h"
#include "base/Bundle.h"
#include "base/GObjectPtr.h"
#include "base/Liveness.h"
#include "base/Settings.h"
#include "core/bridge/WebObject.h"
#include "core/common/GeneralError.h"
#include "core/general/ModalWebViewRules.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pp::app {

struct ModalWebViewEnvironment {
    const Bundle* bundle = nullptr;
    DeviceStorageManager* settings = nullptr;
    // The window's own website data (cookies, storage, caches): a page there never sees the main
    // web view's data, the local server's session cookie least of all.
    WebKitNetworkSession* session = nullptr;
    // The main web view's data, whose cookies of the local server are copied to the web app's
    // server host in `session` before the window loads.
    WebKitNetworkSession* mainSession = nullptr;
    std::string userAgent;
    std::string sessionCookieName;  // never copied to another host
    std::function<std::vector<Window*>()> windows;
};

class ModalWebViewController {
public:
    using Completion = std::function<void(std::optional<std::string> matchedURL, std::optional<GeneralError> error)>;

    // None when the URL is missing or the pattern does not compile; the completion has then been
    // called with inputInvalid. Otherwise the completion is called exactly once: with the matched
    // address, or, when the window closes without a match (closed by the user, by "close", or
    // released for another window), with the failure it met (httpConnectionFailure,
    // httpStatusError) or else httpCancelled.
    static std::unique_ptr<ModalWebViewController> create(const ModalWebViewEnvironment& environment,
                                                          std::optional<std::string> url,
                                                          std::optional<std::string> pattern, int width, int height,
                                                          Completion completion);
    ~ModalWebViewController();
    ModalWebViewController(const ModalWebViewController&) = delete;
    ModalWebViewController& operator=(const ModalWebViewController&) = delete;

    void show();
    void close();
    bool isOpen() const { return m_window != nullptr; }
    GeneralError lastError() const { return m_error; }

private:
    ModalWebViewController(const ModalWebViewEnvironment& environment, std::string url,
                           std::optional<UrlPattern> pattern, Completion completion);
    void copyCookiesThenLoad();
    void load();
    bool onDecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void onWindowClosed();
    // Answers the completion if nobody has yet: a window that ends without a match.
    void answerUnmatched();
    void setOthersDeactivated(bool deactivated);

    ModalWebViewEnvironment m_env;
    std::string m_url;
    std::optional<UrlPattern> m_pattern;
    Completion m_completion;
    GtkWidget* m_window = nullptr;
    // Held until the window has closed; it is placed into the window only by `show`.
    GObjectPtr<WebKitWebView> m_webview;
    GeneralError m_error = GeneralError::noError;
    std::optional<std::string> m_matchedURL;
    guint m_keepInFront = 0;
    Liveness m_liveness;
};

// "webview": opens and closes the modal web window for the page.
class WebviewWebObject final : public WebObject {
public:
    explicit WebviewWebObject(ModalWebViewEnvironment environment);
    std::string name() const override { return "webview"; }
    const FunctionTable& functions() const override { return m_functions; }
    // Closes the current modal window, if any, and forgets it ("close").
    void closeWindow();

private:
    ModalWebViewEnvironment m_env;
    std::unique_ptr<ModalWebViewController> m_current;
    FunctionTable m_functions;
};

}  // namespace pp::app
