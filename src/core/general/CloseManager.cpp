#include "core/general/CloseManager.h"

#include <vector>

namespace pp {

void CloseManager::requestClose() {
    // A handler may add or remove handlers; work on a snapshot of the table.
    std::vector<Handler> handlers;
    handlers.reserve(closeHandlers.size());
    for (const auto& [id, handler] : closeHandlers) handlers.push_back(handler);
    for (const auto& handler : handlers) handler();
}

}  // namespace pp
