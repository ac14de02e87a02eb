#pragma once

// Handlers that answer the AJAX proxy's requests for custom host names instead of the
// network ("container.projects" → the load/save module).
//
// Threads: main thread only.

#include "core/server/HttpTypes.h"
#include "core/server/ResponseHandler.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace pp {

class CustomHostHandler {
public:
    virtual ~CustomHostHandler() = default;
    // Answers through the handler. `url` is the forwarded remote URL.
    // A large `body` arrives in a file: read it a piece at a time.
    virtual void handle(const std::string& url, const std::string& method, const std::optional<RequestBody>& body,
                        std::shared_ptr<ResponseHandler> responseHandler) = 0;
};

// Stands in for a custom host whose handler is not part of this build: 404 "Not implemented".
class NotImplementedCustomHostHandler : public CustomHostHandler {
public:
    void handle(const std::string& url, const std::string& method, const std::optional<RequestBody>& body,
                std::shared_ptr<ResponseHandler> responseHandler) override;
};

class CustomURLHandler {
public:
    using Handlers = std::map<std::string, std::shared_ptr<CustomHostHandler>>;

    explicit CustomURLHandler(Handlers handlers) : m_handlers(std::move(handlers)) {}

    bool handlesHost(const std::string& host) const { return m_handlers.count(host) != 0; }

    // Hands the request to the object registered for the URL's host; nothing is answered when the
    // URL has no host or no object is registered for it (the caller checks `handlesHost` first).
    void handle(const std::string& url, const ServerRequest& request,
                std::shared_ptr<ResponseHandler> responseHandler) const;

private:
    Handlers m_handlers;
};

}  // namespace pp
