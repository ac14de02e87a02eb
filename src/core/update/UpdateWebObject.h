#pragma once

// The "update" web object: the page fetches the file map ("updateFileList"), fetches and
// installs the missing files with progress ("updateMissingFiles", additional answers
// {"progress", "step"} with step 0 while downloading and 1 while installing) and cancels the
// download ("cancelCurrentRequest").
//
// Threads: main thread, like every web object; the manager's slow work runs on its own queues
// and every answer is sent from the main queue.

#include "core/bridge/WebObject.h"

#include <functional>

namespace pp {

class IncrementalUpdateManager;

class UpdateWebObject : public WebObject {
public:
    // The manager is looked up at each call, so the shared one can be made on first use.
    explicit UpdateWebObject(std::function<IncrementalUpdateManager&()> manager);

    std::string name() const override { return "update"; }
    const FunctionTable& functions() const override { return m_functions; }

private:
    void updateFileList(std::string url, const Responder& responder);
    void updateMissingFiles(std::string url, const Responder& responder);
    void cancelCurrentRequest();

    std::function<IncrementalUpdateManager&()> m_manager;
    FunctionTable m_functions;
};

}  // namespace pp
