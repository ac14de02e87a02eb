/*
 * Wraps a libsoup cookie jar stored in an SQLite file and keeps all of its use on the network
 * thread. The constructor opens the jar. `removeCookies` queues the deletion on that thread and
 * reports the count through the main queue. `cookieHeaderFor` blocks the caller until the thread
 * has read the header. Both tasks capture the jar handle rather than `this`.
 */
#include "core/proxy/CookieJar.h"

#include "base/GObjectPtr.h"
#include "base/MainQueue.h"

namespace pp {

CookieJar::CookieJar(const std::filesystem::path& databaseFile, std::shared_ptr<NetworkThread> thread)
    : m_thread(std::move(thread)) {
    // A failure to create the folder is not reported; the jar is opened regardless.
    std::error_code ignored;
    std::filesystem::create_directories(databaseFile.parent_path(), ignored);
    // FALSE opens the database for writing, so cookies set by answers are stored.
    m_jar = GObjectPtr<SoupCookieJar>::adopt(soup_cookie_jar_db_new(databaseFile.c_str(), FALSE));
    // Proxied requests carry no first-party information, so third-party rules would drop every
    // cookie; the page decides which sites it talks to.
    soup_cookie_jar_set_accept_policy(m_jar.get(), SOUP_COOKIE_JAR_ACCEPT_ALWAYS);
}

void CookieJar::removeCookies(const std::string& url, const std::string& name,
                              std::function<void(std::size_t)> completion) {
    m_thread->invoke([jar = m_jar, url, name, completion = std::move(completion)] {
        std::size_t removed = 0;
        if (const GUriPtr uri = parseUri(url.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS))) {
            // TRUE asks for the list as for an HTTP request, so HttpOnly cookies are included and
            // can be deleted.
            GSList* cookies = soup_cookie_jar_get_cookie_list(jar.get(), uri.get(), TRUE);
            for (GSList* item = cookies; item; item = item->next) {
                auto* cookie = static_cast<SoupCookie*>(item->data);
                // The match is exact and case-sensitive: "sid" does not remove "SID", and several
                // cookies of one name (say, for different paths) are all removed.
                if (name == soup_cookie_get_name(cookie)) {
                    soup_cookie_jar_delete_cookie(jar.get(), cookie);
                    ++removed;
                }
            }
            g_slist_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        }
        // The completion still runs, with 0, when the URL does not parse.
        if (completion) mainqueue::post([completion, removed] { completion(removed); });
    });
}

std::string CookieJar::cookieHeaderFor(const std::string& url) {
    std::string header;
    m_thread->invokeAndWait([&] {
        if (const GUriPtr uri = parseUri(url.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS))) {
            GCharPtr cookies(soup_cookie_jar_get_cookies(m_jar.get(), uri.get(), TRUE));
            if (cookies) header = cookies.get();
        }
    });
    return header;
}

}  // namespace pp
