#pragma once

// The argument of "general.removeCookie": which cookie of the shared cookie jar to delete.

#include "core/bridge/WebRequest.h"

#include <nlohmann/json.hpp>

#include <string>

namespace pp {

struct RemoveCookieRequest {
    std::string url;
    // Compared exactly.
    std::string name;
};

// Both members are required strings; anything else throws (the bridge turns that into 12).
void from_json(const nlohmann::json& json, RemoveCookieRequest& request);

}  // namespace pp

namespace pp {

class CookieJar;

// The body of "general.removeCookie": decodes the request (a missing or non-text member is
// rejected by the bridge with 12), then deletes the cookies of that name that the shared jar
// holds for the URL. An invalid URL deletes nothing. No answer is sent.
HandlerResult removeCookie(const WebRequest& request, CookieJar& jar);

}  // namespace pp
