#pragma once

// A local file as it crosses the bridge: one JSON string, the local web server's "_file" address
// of the file ("http://<loopback address>:<port>/_file/A/b.png" for /A/b.png).

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace pp {

// The loopback address that every local service knows. The local server listens on an address of
// its own instead (chosen once per installation), unless it is told to share this one.
inline constexpr const char* kLoopbackHost = "127.0.0.1";

// The address and port the local web server listens on; set by the server when it starts, before
// any local URL is made. Any thread.
void setLocalServerAddress(const std::string& host, int port);
void setLocalServerPort(int port);
int localServerPort();
std::string localServerHost();
// "http://<host>:<port>"
std::string localServerBase();

struct LocalURL {
    std::filesystem::path path;
    // The address as the page receives it; path components are percent-escaped.
    std::string text() const;
};

void to_json(nlohmann::json& json, const LocalURL& url);

}  // namespace pp
