#include "core/update/UpdateWebObject.h"

#include "base/GObjectPtr.h"
#include "core/update/IncrementalUpdateManager.h"

#include <libsoup/soup.h>

namespace pp {
namespace {

// Only absolute http and https URLs with a host are fetched.
bool isRemoteURL(const std::string& text) {
    const GUriPtr uri = parseUri(text.c_str(), GUriFlags(SOUP_HTTP_URI_FLAGS));
    if (!uri) return false;
    const std::string scheme = g_uri_get_scheme(uri.get());
    const char* host = g_uri_get_host(uri.get());
    return (scheme == "http" || scheme == "https") && host && *host;
}

}  // namespace

UpdateWebObject::UpdateWebObject(std::function<IncrementalUpdateManager&()> manager) : m_manager(std::move(manager)) {
    m_functions = {
        {"updateFileList", [this](const WebRequest& request) { return updateFileList(request); }},
        {"updateMissingFiles", [this](const WebRequest& request) { return updateMissingFiles(request); }},
        {"cancelCurrentRequest", [this](const WebRequest& request) { return cancelCurrentRequest(request); }},
    };
}

HandlerResult UpdateWebObject::updateFileList(const WebRequest& request) {
    auto url = request.decodeString();
    if (!url || !isRemoteURL(url.value())) {
        request.reject(GeneralError::inputInvalid);
        return {};
    }
    m_manager().updateFileList(url.value(),
                               [request](int64_t timestamp, int64_t size, std::optional<GeneralError> error) {
                                   if (error) {
                                       request.reject(*error);
                                   } else {
                                       request.fulfill(nlohmann::json{{"size", size}, {"timestamp", timestamp}});
                                   }
                               });
    return {};
}

HandlerResult UpdateWebObject::updateMissingFiles(const WebRequest& request) {
    auto url = request.decodeString();
    if (!url || !isRemoteURL(url.value())) {
        request.reject(GeneralError::inputInvalid);
        return {};
    }
    auto step = [request](int number) {
        return [request, number](double progress) {
            request.handleAdditional(nlohmann::json{{"progress", progress}, {"step", number}});
        };
    };
    m_manager().updateMissingFiles(url.value(), step(0), step(1), [request](std::optional<GeneralError> error) {
        if (error) {
            request.reject(*error);
        } else {
            request.fulfill(true);
        }
    });
    return {};
}

HandlerResult UpdateWebObject::cancelCurrentRequest(const WebRequest&) {
    m_manager().cancel();
    return {};
}

}  // namespace pp
