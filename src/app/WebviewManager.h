#pragma once

// The web view host: builds the one main web view with its user scripts (the top-frame seal,
// then the four bridge scripts) and the "allMessages" handler, loads the start page from the
// local server, evaluates scripts for the other components and answers the page's dialogs. The
// page stays on its own origin: other addresses go to the system browser, a failed load of its own
// pages shows a retry page, `window.open` of its own pages opens a window of the container, and
// the context menu keeps editing and copying only. Main thread only, except `evaluateScript`.

#include "base/Bundle.h"
#include "base/GObjectPtr.h"
#include "base/Liveness.h"
#include "base/NotificationCenter.h"
#include "core/bridge/MessageHandler.h"
#include "core/bridge/ScriptHandler.h"
#include "core/bridge/TopFrameSeal.h"
#include "core/bridge/ValueInjecter.h"
#include "core/container/Container.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pp::app {

// "window.print = function() { window.dispatchEvent(new Event('beforeprint'));
// _osx.notifications.postNotification('VQPrintNotification'); }"
std::string printSetupScript();

class WebviewManager : public JSScriptHandler {
public:
    struct Dependencies {
        const Bundle* bundle = nullptr;
        WebKitNetworkSession* networkSession = nullptr;
        std::shared_ptr<MessageHandler> messageHandler;
        ValueInjecter::Sources values;
        // Address and port of the local server and the session cookie it asks for.
        std::function<int()> serverPort;
        std::function<std::string()> serverHost;
        std::string sessionCookieName;
        std::string sessionCookieValue;
        std::function<void(const std::string& url)> openInSystemBrowser;
        // Whether the setting "VQEnableDebugging" is on (the context menu's inspector entry).
        std::function<bool()> debugging;
        // Scripts run in the top frame once each document has loaded, after the bundle's own.
        // End-to-end tests drive a real bundle's page this way (test mode only).
        std::vector<std::string> driverScripts;
    };

    // Reads the bundle's bridge scripts; a missing one is a failure that ends the launch.
    static Result<std::unique_ptr<WebviewManager>, LaunchFailure> create(Dependencies dependencies);
    ~WebviewManager() override;

    // Builds the web view on first use. Null once `closeWebView` has run.
    WebKitWebView* webview();

    // Puts the session cookie into the web view's cookie store, then loads
    // "http://<server address>:<port>/_webapp/index.html".
    void loadStartPage();

    void evaluateScript(const std::string& script, Completion completion) override;
    void setLocalStorageItem(const std::string& key, const std::string& value);
    // Closes the page and releases the web view (before quitting: the page's storage is written
    // when its page goes). Scripts evaluated afterwards answer none.
    void closeWebView();
    // Removes all website data of the session. Works before any web view exists.
    static void cleanUp(WebKitNetworkSession* session);
    // Removes the caches only (disk, memory, offline application cache).
    static void cleanWebviewCache(WebKitNetworkSession* session);

    std::string startPageURL() const;
    std::string serverOrigin() const;

private:
    // The scripts injected at document start, besides the injected values.
    struct BridgeScripts {
        std::string objects;
        std::string proxy;
        std::string print;
    };

    WebviewManager(Dependencies dependencies, BridgeScripts scripts);
    class BridgeSink;
    void build();
    void onScriptMessage(JSCValue* value);
    bool onDecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    bool onScriptDialog(WebKitScriptDialog* dialog);
    void askToLeavePage(WebKitScriptDialog* dialog);
    // Whether `uri` belongs to the container's own origin (its pages, its blobs).
    bool isOwnAddress(const std::string& uri) const;
    void connectNavigationRules(WebKitWebView* view);
    bool onLoadFailed(WebKitWebView* view, WebKitLoadEvent event, const char* uri, GError* error);
    WebKitWebView* onCreate(WebKitWebView* related, WebKitNavigationAction* action);
    bool onContextMenu(WebKitContextMenu* menu);
    bool onRunFileChooser(WebKitFileChooserRequest* request);
    GtkWindow* parentWindow() const;

    Dependencies m_deps;
    BridgeScripts m_scripts;
    TopFrameSeal m_seal;
    WebKitWebView* m_webview = nullptr;  // owned by its GTK parent once placed; we keep a reference
    GObjectPtr<WebKitUserContentManager> m_userContent;
    std::unique_ptr<ValueInjecter> m_valueInjecter;
    std::shared_ptr<BridgeSink> m_sink;
    NotificationCenter::Token m_consentObserver;
    // The web application's files changed under the page (a restored version): it loads again.
    NotificationCenter::Token m_reloadObserver;
    std::string m_userAgent;
    // Windows opened by the page's `window.open` on its own origin; closed with the web view.
    // GTK owns them; each leaves the list when it is destroyed.
    std::vector<GtkWindow*> m_secondaryWindows;
    bool m_closed = false;
    Liveness m_liveness;
};

}  // namespace pp::app
