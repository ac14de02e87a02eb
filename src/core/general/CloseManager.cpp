#include "core/general/CloseManager.h"

#include "base/Log.h"
#include "base/MainQueue.h"

#include <vector>

namespace pp {

void CloseManager::requestClose() {
    if (closeHandlers.empty()) {
        if (!fallbackQuit) return;
        log::warning("The page has no close-request handler; quitting");
        fallbackQuit();
        return;
    }
    // A handler may add or remove handlers; work on a snapshot of the table.
    std::vector<Handler> handlers;
    handlers.reserve(closeHandlers.size());
    for (const auto& [id, handler] : closeHandlers) handlers.push_back(handler);
    for (const auto& handler : handlers) handler();

    // Repeated requests while the page is asked do not extend its time.
    if (!fallbackQuit || m_waitingForAnswer) return;
    m_waitingForAnswer = true;
    mainqueue::postAfter(answerTimeout, whileAlive(m_liveness.watch(), [this] {
                             m_waitingForAnswer = false;
                             if (reallyClose || !fallbackQuit) return;
                             // A page that still responds may be asking the user ("save your
                             // changes?"); only a page that cannot answer is left behind.
                             if (pageResponds && pageResponds()) return;
                             log::warning("The page did not answer the close request in time; quitting");
                             fallbackQuit();
                         }));
}

}  // namespace pp
