#pragma once

// A local file as it crosses the bridge: one JSON string, the local web server's "_file" address
// of the file ("http://127.0.0.1:<port>/_file/A/b.png" for /A/b.png).

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace pp {

// The loopback host used in every local URL.
inline constexpr const char* kLoopbackHost = "127.0.0.1";

// The port the local web server listens on; set by the server when it starts. Any thread.
void setLocalServerPort(int port);
int localServerPort();
// "http://127.0.0.1:<port>"
std::string localServerBase();

struct LocalURL {
    std::filesystem::path path;
    // The address as the page receives it; path components are percent-escaped.
    std::string text() const;
};

void to_json(nlohmann::json& json, const LocalURL& url);

}  // namespace pp
