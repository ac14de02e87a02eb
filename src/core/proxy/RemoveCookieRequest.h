#pragma once

// The argument of "general.removeCookie": which cookie of the shared cookie jar to delete.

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
