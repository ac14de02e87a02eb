#pragma once

// The web object "project": the page saves its open project as a ".prj" archive, packs a Zarnu
// project of the load/save folder, and opens an archive again. The save and open panels run
// first; the project manager does the work and the answers are its path, its import response or
// its `ProjectError` ({"message": ..., "code": n}).
//
// Threads: main thread (handlers and the manager's completions).

#include "core/bridge/WebObject.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace pp {

class ProjectManager;

struct ProjectExportRequest {
    std::string projectJson;
    std::string metaJson;
    std::vector<std::string> pictureIds;
    std::string title;
};
void from_json(const nlohmann::json& json, ProjectExportRequest& request);

struct ZarnuProjectExportRequest {
    std::string title;
    std::string projectId;
};
void from_json(const nlohmann::json& json, ZarnuProjectExportRequest& request);

class ProjectWebObject final : public WebObject {
public:
    explicit ProjectWebObject(std::shared_ptr<ProjectManager> manager);

    std::string name() const override { return "project"; }
    const FunctionTable& functions() const override { return m_functions; }

private:
    void writeProjectExport(ProjectExportRequest request, const Responder& responder);
    void writeZarnuProjectExport(ZarnuProjectExportRequest request, const Responder& responder);
    void readProjectExport(std::string owner, const Responder& responder);

    std::shared_ptr<ProjectManager> m_manager;
    FunctionTable m_functions;
};

}  // namespace pp
