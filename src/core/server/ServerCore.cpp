#include "core/server/ServerCore.h"

#include "core/server/HttpConnection.h"

#include <utility>

namespace pp::server {

const std::weak_ptr<HttpConnection>* ServerCore::firstToClose() const {
    // A connection cannot be freed while it is listed here (its destructor must take the lock to
    // leave the list), so its state can be read through the plain pointer.
    const std::weak_ptr<HttpConnection>* first = nullptr;
    HttpConnection::HeaderWait firstWait{};
    for (const auto& [connection, weak] : m_connections) {
        const auto wait = connection->headerWait();
        if (!wait) continue;
        if (!first || std::pair(wait->keptAlive, wait->since) < std::pair(firstWait.keptAlive, firstWait.since)) {
            first = &weak;
            firstWait = *wait;
        }
    }
    return first;
}

bool ServerCore::hasConnectionToClose() const {
    std::lock_guard lock(m_connectionsMutex);
    return firstToClose() != nullptr;
}

std::shared_ptr<HttpConnection> ServerCore::claimConnectionToClose() {
    std::lock_guard lock(m_connectionsMutex);
    const auto* first = firstToClose();
    if (!first) return nullptr;
    auto connection = first->lock();
    // One whose last owner is gone is on its way out anyway.
    if (!connection || !connection->claimForClosing()) return nullptr;
    ++m_closingForRoom;
    return connection;
}

}  // namespace pp::server
