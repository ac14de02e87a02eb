/*
 * Decodes the modal web window's request and applies its rules. The URL must be https, or http to
 * a loopback host. The end pattern is a case-insensitive GLib regex, and the window size is
 * clamped. The server host comes from the web app's preferences, and the cookie-copy decision
 * compares a cookie's domain and name with the local server's.
 */
#include "core/general/ModalWebViewRules.h"

#include "base/GObjectPtr.h"
#include "core/common/LocalURL.h"
#include "core/general/GeneralWebObject.h"

#include <gio/gio.h>

#include <algorithm>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pp {

void from_json(const nlohmann::json& json, ModalWebViewRequest& request) {
    request.url = json.at("url").get<std::string>();
    request.regex = json.at("regex").get<std::string>();
    // Both sizes are checked before either is read, so "height": "300" fails with a type error
    // instead of being converted.
    if (!json.at("height").is_number() || !json.at("width").is_number()) {
        throw nlohmann::json::type_error::create(302, "width and height must be numbers", &json);
    }
    request.height = json.at("height").get<double>();
    request.width = json.at("width").get<double>();
}

namespace {

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    const auto address = GObjectPtr<GInetAddress>::adopt(g_inet_address_new_from_string(std::string(host).c_str()));
    return address && g_inet_address_get_is_loopback(address.get());
}

}  // namespace

bool ModalWebViewRequest::hasValidURL() const {
    if (!isValidURL(url)) return false;
    const GUriPtr uri = parseUri(url.c_str(), G_URI_FLAGS_NONE);
    if (!uri || !g_uri_get_host(uri.get()) || !*g_uri_get_host(uri.get())) return false;
    // GUri keeps the scheme in lower case, however it was written.
    const std::string_view scheme = g_uri_get_scheme(uri.get());
    if (scheme == "https") return true;
    return scheme == "http" && isLoopbackHost(g_uri_get_host(uri.get()));
}

int ModalWebViewRequest::windowWidth() const {
    // The value is clamped and then truncated toward zero: 50 gives 100, 1234.9 gives 1234 and
    // 20000 gives 10000.
    return static_cast<int>(std::clamp(width, 100.0, 10000.0));
}

int ModalWebViewRequest::windowHeight() const {
    return static_cast<int>(std::clamp(height, 100.0, 10000.0));
}

std::optional<UrlPattern> UrlPattern::compile(const std::string& pattern) {
    // When the pattern does not compile, g_regex_new returns null and no UrlPattern is made; the
    // error detail is not kept.
    GRegex* regex = g_regex_new(pattern.c_str(), G_REGEX_CASELESS, G_REGEX_MATCH_DEFAULT, nullptr);
    if (!regex) return std::nullopt;
    return UrlPattern(regex);
}

bool UrlPattern::matches(const std::string& url) const {
    return g_regex_match(m_regex.get(), url.c_str(), G_REGEX_MATCH_DEFAULT, nullptr);
}

std::optional<std::string> webAppServerHost(const Bundle& bundle) {
    auto text = bundle.readResource("veq-preferences", "json", "sync/webapp");
    if (!text) return std::nullopt;
    // Parsing without exceptions turns malformed JSON into a discarded value, which then fails the
    // is_object check.
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object() || !json.contains("ovk") || !json["ovk"].is_object()) return std::nullopt;
    auto base = json["ovk"].find("baseUrl");
    if (base == json["ovk"].end() || !base->is_string()) return std::nullopt;
    const GUriPtr uri = parseUri(base->get<std::string>().c_str(), G_URI_FLAGS_NONE);
    if (!uri || !g_uri_get_host(uri.get())) return std::nullopt;
    return std::string(g_uri_get_host(uri.get()));
}

bool copiesCookieToServerHost(const std::string& domain, const std::string& name, const std::string& localHost,
                              const std::string& sessionCookieName) {
    if (localHost.empty() || domain.find(localHost) == std::string::npos) return false;
    return name != sessionCookieName;
}

}  // namespace pp
