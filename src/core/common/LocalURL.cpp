/*
 * Keeps the local web server's host and port in process-wide state and builds "_file" URLs from
 * them. The port is atomic and the host is guarded by a mutex, since a std::string cannot be read
 * and written across threads unguarded.
 */
#include "core/common/LocalURL.h"

#include "base/Text.h"

#include <glib.h>

#include <atomic>
#include <mutex>

namespace pp {
namespace {
std::atomic<int> g_port{0};
std::mutex g_hostMutex;
std::string g_host = kLoopbackHost;
}  // namespace

void setLocalServerAddress(const std::string& host, int port) {
    {
        std::lock_guard lock(g_hostMutex);
        g_host = host;
    }
    g_port = port;
}

void setLocalServerPort(int port) {
    g_port = port;
}

int localServerPort() {
    return g_port.load();
}

std::string localServerHost() {
    std::lock_guard lock(g_hostMutex);
    return g_host;
}

std::string localServerBase() {
    return "http://" + localServerHost() + ":" + std::to_string(g_port.load());
}

std::string LocalURL::text() const {
    // The file URL's absolute text with "file:///" replaced by the "_file" prefix.
    const std::string fileUri = "file://" + escapeUriPath(path.string());
    static constexpr std::string_view kFilePrefix = "file:///";
    return localServerBase() + "/_file/" + fileUri.substr(kFilePrefix.size());
}

void to_json(nlohmann::json& json, const LocalURL& url) {
    json = url.text();
}

}  // namespace pp
