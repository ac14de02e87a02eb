#pragma once

// Serves the web application's files under the local server's "_data" path out of its own
// layered lookup.
//
// Threads: `respond` and the registered route run on the server's threads (the storages are safe
// there); construction and registration on the main thread before the page loads.

#include "core/storage/MultiLevelFileStorage.h"

#include <memory>
#include <string>

namespace pp {

class RequestProxy;

class LocalStorageController : public std::enable_shared_from_this<LocalStorageController> {
public:
    explicit LocalStorageController(std::shared_ptr<MultiLevelFileStorage> fileStorage);

    // Registers the "_data" route on the server threads. The route holds the controller weakly:
    // once it is gone, requests are left to the server's own answer.
    void registerRoute(RequestProxy& proxy);

    // The answer for the rest of a "_data" path ("/js/app.js"), without the handler's headers.
    ServerResponse respond(const std::string& rest) const;

    MultiLevelFileStorage& fileStorage() { return *m_fileStorage; }

    // "http://127.0.0.1:<port>/_data"
    static std::string dataURL();
    // The address of a served file: dataURL() + "/" + the path's components, percent-escaped.
    static std::string dataURL(const std::string& path);

private:
    std::shared_ptr<MultiLevelFileStorage> m_fileStorage;
};

}  // namespace pp
