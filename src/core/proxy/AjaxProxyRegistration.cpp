#include "core/proxy/AjaxProxy.h"
#include "core/server/RequestProxy.h"

namespace pp {

// Kept apart from the forwarding so that the proxy can be used and tested without the server.
void AjaxProxy::registerWith(RequestProxy& requestProxy) {
    std::weak_ptr<AjaxProxy> weakSelf = shared_from_this();
    requestProxy.registerCallback(
        kProxyComponent,
        [weakSelf](const ServerRequest& request, const std::string&, const HttpHeaders& headers,
                   std::shared_ptr<ResponseHandler> handler) {
            if (auto self = weakSelf.lock()) self->handleRequest(request, headers, std::move(handler));
        },
        CallbackThread::server, kRequestBodyLimit);
}

}  // namespace pp
