#pragma once

// The platform-neutral rules of the modal web window: which responses end it (the page's URL
// pattern), where the web app's server lives (its preferences file), and which of the local
// server's cookies go there. The window itself belongs to the shell.

#include "base/Bundle.h"
#include "base/CPtr.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace pp {

// Which addresses the page may open in the modal web window: https, and plain http to a server on
// this machine (a loopback host: a vendor's development server, the demo's update server), where
// no network lies between. Any other scheme (file:, custom schemes) would let the page probe the
// user's files or start handlers.
// The argument of the "webview" object's "open": the address to show, the pattern of the address
// that ends the window, and the window's size. Decoding refuses missing fields and sizes that are
// not numbers.
struct ModalWebViewRequest {
    std::string url;
    std::string regex;
    double height = 0;
    double width = 0;

    // Whether `url` is an address the window may open.
    bool hasValidURL() const;
    // The window's size in pixels, each side kept between 100 and 10000.
    int windowWidth() const;
    int windowHeight() const;
};
void from_json(const nlohmann::json& json, ModalWebViewRequest& request);

// A regular expression matched without regard to case against response URLs.
class UrlPattern {
public:
    // None when the pattern does not compile.
    static std::optional<UrlPattern> compile(const std::string& pattern);

    // True when the pattern occurs anywhere in `url`.
    bool matches(const std::string& url) const;

private:
    explicit UrlPattern(GRegex* regex) : m_regex(regex, ReleaseWith<g_regex_unref>()) {}
    // Shared: a pattern is only read once compiled.
    std::shared_ptr<GRegex> m_regex;
};

// The host of "ovk.baseUrl" in the web app's "sync/webapp/veq-preferences.json"; none when the
// file, the key or a host is missing.
std::optional<std::string> webAppServerHost(const Bundle& bundle);

// Whether a cookie of the web view's store is copied to the web app's server host before the
// modal window loads: the local server's cookies (a domain that contains `localHost`, the local
// server's address) are, except its session cookie, which never leaves the local server.
bool copiesCookieToServerHost(const std::string& domain, const std::string& name, const std::string& localHost,
                              const std::string& sessionCookieName);

}  // namespace pp
