#include "core/proxy/RemoveCookieRequest.h"

#include "core/proxy/CookieJar.h"

namespace pp {

void from_json(const nlohmann::json& json, RemoveCookieRequest& request) {
    // `at` throws for a missing key and `get_to` for a value that is not a string.
    json.at("url").get_to(request.url);
    json.at("name").get_to(request.name);
}

HandlerResult removeCookie(const WebRequest& request, CookieJar& jar) {
    PP_DECODE_OR_RETURN(cookie, RemoveCookieRequest, request);
    jar.removeCookies(cookie.url, cookie.name);
    return {};
}

}  // namespace pp
