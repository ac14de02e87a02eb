/*
 * Routes a proxied request to the object registered for its URL's host. Hosts with no real handler
 * get a fixed 404 answer.
 */
#include "core/proxy/CustomURLHandler.h"

#include "base/GObjectPtr.h"

#include <glib.h>

namespace pp {

void NotImplementedCustomHostHandler::handle(const std::string&, const std::string&, const std::optional<RequestBody>&,
                                             std::shared_ptr<ResponseHandler> responseHandler) {
    responseHandler->respond(ServerResponse::text("Not implemented", 404));
}

void CustomURLHandler::handle(const std::string& url, const ServerRequest& request,
                              std::shared_ptr<ResponseHandler> responseHandler) const {
    const GUriPtr uri = parseUri(url.c_str(), G_URI_FLAGS_NONE);
    // Each early return leaves the response handler unanswered, so a missing host or unregistered
    // host never produces a reply here.
    if (!uri) return;
    const char* hostText = g_uri_get_host(uri.get());
    const std::string host = hostText ? hostText : "";
    if (host.empty()) return;
    auto entry = m_handlers.find(host);
    if (entry == m_handlers.end()) return;
    entry->second->handle(url, request.method, request.body, std::move(responseHandler));
}

}  // namespace pp
