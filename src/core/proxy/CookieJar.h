#pragma once

// The process's shared cookie jar for remote sites: cookies set by answers to proxied requests
// (and transfers that share it) are kept per site in an SQLite file under Application Support,
// so they survive a restart, and are sent with later requests to the same sites.
//
// Threads: create on any thread; the jar itself is used only on the network thread, inside the
// sessions that carry it. `removeCookies` may be called from any thread.

#include "base/GObjectPtr.h"
#include "core/transfer/NetworkThread.h"

#include <libsoup/soup.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace pp {

class CookieJar {
public:
    // `databaseFile` is created when missing.
    CookieJar(const std::filesystem::path& databaseFile,
              std::shared_ptr<NetworkThread> thread = NetworkThread::shared());

    // For HttpSessionOptions::cookieJar.
    const GObjectPtr<SoupCookieJar>& jar() const { return m_jar; }

    // Deletes every cookie the jar would send to `url` whose name is exactly `name`; an invalid URL
    // deletes nothing. `completion` (optional) runs on the main queue with the number deleted.
    void removeCookies(const std::string& url, const std::string& name,
                       std::function<void(std::size_t)> completion = nullptr);

    // The "name=value" pairs the jar would send to `url`, for tests and diagnostics. Blocks until
    // the network thread answered; not for the network thread itself.
    std::string cookieHeaderFor(const std::string& url);

private:
    GObjectPtr<SoupCookieJar> m_jar;
    std::shared_ptr<NetworkThread> m_thread;
};

}  // namespace pp
