/*
 * Exposes the incremental update manager to the page. Each bound function checks its URL, hands
 * the work to the manager and turns the manager's callback into a rejection or a fulfilment of the
 * page's request. The callbacks capture the responder by value, so the answer can be sent after
 * the call has returned.
 */
#include "core/update/UpdateWebObject.h"

#include "base/GObjectPtr.h"
#include "core/bridge/FunctionBinder.h"
#include "core/update/IncrementalUpdateManager.h"

#include <libsoup/soup.h>

namespace pp {
namespace {

// Only absolute http and https URLs with a host are fetched.
bool isRemoteURL(const std::string& text) {
    // A text that does not parse as an HTTP URI gives no URI and is refused.
    const GUriPtr uri = parseUri(text.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS));
    if (!uri) return false;
    const std::string scheme = g_uri_get_scheme(uri.get());
    const char* host = g_uri_get_host(uri.get());
    // A missing host and an empty one are both refused.
    return (scheme == "http" || scheme == "https") && host && *host;
}

}  // namespace

UpdateWebObject::UpdateWebObject(IncrementalUpdateManager& manager) : m_manager(manager) {
    FunctionBinder(*this, m_functions)
        .bind("updateFileList", &UpdateWebObject::updateFileList)
        .bind("updateMissingFiles", &UpdateWebObject::updateMissingFiles)
        .bind("cancelCurrentRequest", &UpdateWebObject::cancelCurrentRequest);
}

void UpdateWebObject::updateFileList(std::string url, const Responder& responder) {
    // A refused URL never reaches the manager; the page gets inputInvalid at once.
    if (!isRemoteURL(url)) return responder.reject(GeneralError::inputInvalid);
    m_manager.updateFileList(url, [responder](int64_t timestamp, int64_t size, std::optional<GeneralError> error) {
        if (error) {
            responder.reject(*error);
        } else {
            responder.fulfill(nlohmann::json{{"size", size}, {"timestamp", timestamp}});
        }
    });
}

void UpdateWebObject::updateMissingFiles(std::string url, const Responder& responder) {
    if (!isRemoteURL(url)) return responder.reject(GeneralError::inputInvalid);
    // step(n) builds a progress callback that tags each report with n, so the page can tell the
    // two phases apart.
    auto step = [responder](int number) {
        return [responder, number](double progress) {
            responder.notify(nlohmann::json{{"progress", progress}, {"step", number}});
        };
    };
    // The manager's first progress callback reports as step 0 and its second as step 1.
    m_manager.updateMissingFiles(url, step(0), step(1), [responder](std::optional<GeneralError> error) {
        if (error) {
            responder.reject(*error);
        } else {
            responder.fulfill(true);
        }
    });
}

// No responder: the cancelled request itself answers through its own callback, if the manager
// sends one.
void UpdateWebObject::cancelCurrentRequest() {
    m_manager.cancel();
}

}  // namespace pp
