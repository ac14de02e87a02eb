// The "_data" route's glue to the local server, kept apart from the controller so that the
// controller's answers can be used without the server.

#include "core/server/RequestProxy.h"
#include "core/storage/LocalStorageController.h"

namespace pp {

void LocalStorageController::registerRoute(RequestProxy& proxy) {
    std::weak_ptr<LocalStorageController> weakSelf = weak_from_this();
    proxy.registerCallback(
        "_data",
        [weakSelf](const ServerRequest&, const std::string& rest, const HttpHeaders& headers,
                   std::shared_ptr<ResponseHandler> handler) {
            if (auto self = weakSelf.lock()) self->m_fileStorage->respondWithContent(rest, *handler, headers);
        },
        CallbackThread::server);
}

}  // namespace pp
