/*
 * Passes "_data" requests to the shared layered lookup and builds the addresses that reach it.
 */
#include "core/storage/LocalStorageController.h"

#include "base/Text.h"
#include "core/common/LocalURL.h"

#include <glib.h>

namespace pp {

LocalStorageController::LocalStorageController(std::shared_ptr<MultiLevelFileStorage> fileStorage)
    : m_fileStorage(std::move(fileStorage)) {}

ServerResponse LocalStorageController::respond(const std::string& rest) const {
    return m_fileStorage->responseForContent(rest);
}

std::string LocalStorageController::dataURL() {
    return localServerBase() + "/_data";
}

std::string LocalStorageController::dataURL(const std::string& path) {
    std::string_view relative = path;
    // One leading "/" is dropped, so "/js/app.js" and "js/app.js" yield the same address.
    if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    return dataURL() + "/" + escapeUriPath(relative);
}

}  // namespace pp
