#pragma once

// The "update" web object: the page fetches the file map ("updateFileList"), fetches and
// installs the missing files with progress ("updateMissingFiles", additional answers
// {"progress", "step"} with step 0 while downloading and 1 while installing) and cancels the
// download ("cancelCurrentRequest").
//
// Threads: main thread, like every web object; the manager's slow work runs on its own queues
// and every answer is sent from the main queue.

#include "core/bridge/WebObject.h"

namespace pp {

class IncrementalUpdateManager;

class UpdateWebObject final : public WebObject {
public:
    // The manager belongs to the container and outlives the registry.
    explicit UpdateWebObject(IncrementalUpdateManager& manager);

    std::string name() const override { return "update"; }
    const FunctionTable& functions() const override { return m_functions; }

private:
    void updateFileList(std::string url, const Responder& responder);
    void updateMissingFiles(std::string url, const Responder& responder);
    void cancelCurrentRequest();

    IncrementalUpdateManager& m_manager;
    FunctionTable m_functions;
};

}  // namespace pp
