/*
 * Serves the page's "project" object: each bound handler decodes the page's request, runs the save
 * panel for exports or hands over to the manager's panel for imports, and turns the manager's
 * `Result` into a fulfilled or rejected answer. Exports reject with `kCancelled` when no
 * destination is chosen, and the Zarnu export checks the project id before any panel is shown.
 */
#include "core/project/ProjectWebObject.h"

#include "base/Log.h"
#include "core/bridge/FunctionBinder.h"
#include "core/project/ProjectManager.h"

namespace pp {

namespace fs = std::filesystem;

// Every key must be present: `at` throws for a missing key and `get_to` throws for a value of the
// wrong type, so a malformed request fails here, before any panel opens.
void from_json(const nlohmann::json& json, ProjectExportRequest& request) {
    json.at("projectJson").get_to(request.projectJson);
    json.at("metaJson").get_to(request.metaJson);
    json.at("pictureIds").get_to(request.pictureIds);
    json.at("title").get_to(request.title);
}

void from_json(const nlohmann::json& json, ZarnuProjectExportRequest& request) {
    json.at("title").get_to(request.title);
    json.at("projectId").get_to(request.projectId);
}

namespace {

// A cancelled save panel is not a failure, so its code is `noError`; the page still receives it as
// a rejection.
const ProjectError kCancelled{"Cancelled", GeneralError::noError};

// Fulfils with the written archive's path, or rejects with the manager's error.
ProjectManager::Completion<fs::path> answerPath(const Responder& responder) {
    // The responder is copied into the completion, which the manager calls later on the main
    // thread.
    return [responder](Result<fs::path, ProjectError> written) {
        if (!written) return responder.reject(nlohmann::json(written.error()));
        responder.fulfill(written.value().string());
    };
}

}  // namespace

ProjectWebObject::ProjectWebObject(std::shared_ptr<ProjectManager> manager) : m_manager(std::move(manager)) {
    FunctionBinder(*this, m_functions)
        .bind("writeProjectExport", &ProjectWebObject::writeProjectExport)
        .bind("writeZarnuProjectExport", &ProjectWebObject::writeZarnuProjectExport)
        .bind("readProjectExport", &ProjectWebObject::readProjectExport);
}

void ProjectWebObject::writeProjectExport(ProjectExportRequest request, const Responder& responder) {
    // The title is copied first because the lambda's capture moves `request`, and the order in
    // which the two arguments are evaluated is unspecified.
    auto title = request.title;
    m_manager->chooseDestination(title, [manager = m_manager, request = std::move(request),
                                         responder](std::optional<fs::path> destination) mutable {
        // No destination means the panel was cancelled; the manager is never called.
        if (!destination) return responder.reject(nlohmann::json(kCancelled));
        manager->exportProject(std::move(request.projectJson), std::move(request.metaJson),
                               std::move(request.pictureIds), std::move(*destination), answerPath(responder));
    });
}

void ProjectWebObject::writeZarnuProjectExport(ZarnuProjectExportRequest request, const Responder& responder) {
    // A project id that is not a plain name is refused before the user is asked for a file.
    if (!ProjectManager::isValidProjectId(request.projectId)) {
        log::error("Error during export: the project id \"{}\" is not a file name", request.projectId);
        return responder.reject(nlohmann::json(ProjectError{"Invalid project id", GeneralError::io}));
    }
    auto title = request.title;
    m_manager->chooseDestination(title, [manager = m_manager, request = std::move(request),
                                         responder](std::optional<fs::path> destination) mutable {
        if (!destination) return responder.reject(nlohmann::json(kCancelled));
        // The id was checked above, and the manager checks it again against the load/save folder.
        manager->exportZarnuProject(std::move(request.projectId), std::move(*destination), answerPath(responder));
    });
}

void ProjectWebObject::readProjectExport(std::string owner, const Responder& responder) {
    // The owner passes through unchanged: imported pictures are retained under it.
    m_manager->importProject(std::move(owner), [responder](Result<ProjectImportResponse, ProjectError> imported) {
        if (!imported) return responder.reject(nlohmann::json(imported.error()));
        responder.fulfill(nlohmann::json(imported.value()));
    });
}

}  // namespace pp
