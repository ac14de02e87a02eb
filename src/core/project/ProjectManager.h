#pragma once

// Project archives: exports the page's open project (its two JSON texts and copies of its
// pictures) as a ".prj" archive, packs a Zarnu project of the load/save folder, and imports both
// kinds again, taking the pictures of a project archive into the retained pictures of an owner.
//
// The archive's entries: `mimetype` first, then META-INF/file-version, META-INF/metadata.json,
// PROJECT/projectDescriptor.json and PROJECT/IMAGES/<picture id with "/" as "%2F"> for a project
// archive; META-INF/project-id, PROJECT/<id>.json and PROJECT/<id>/... for a Zarnu archive (see
// ProjectArchive.h for how they are written).
//
// Every export builds its project folder in a folder of its own below the private temporary
// directory (never named by the page's title) and removes it when it has answered; every import
// unpacks into a folder of its own there and removes it when it has answered. Archive entries
// that would leave that folder (absolute names, "..", symbolic links) fail the import. A Zarnu
// project id, from the page or from an archive, must be a plain file name.
//
// Threads: call on the main thread. The panels run there; the work runs on the manager's own
// workers, and every completion is called once, on the main thread.

#include "base/Result.h"
#include "base/WorkPool.h"
#include "core/common/GeneralError.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pp {

class ImageLibrary;

inline constexpr const char* kProjectMimeType = "application/veq-project+zip";
inline constexpr const char* kZarnuProjectMimeType = "application/veq-zarnu-project+zip";
inline constexpr const char* kProjectFileVersion = "1.0.0.0";
inline constexpr const char* kProjectFileExtension = "prj";

// Why an export or import did not happen, as the page receives it: {"message": ..., "code": n}.
struct ProjectError {
    std::string message;
    GeneralError code = GeneralError::io;
};
void to_json(nlohmann::json& json, const ProjectError& error);

// What an import delivers; every key is always present.
struct ProjectImportResponse {
    std::string title;
    std::string projectJson;
    std::string metaJson;
    std::vector<nlohmann::json> pictureItems;
    std::map<std::string, std::string> pictureIdMap;
    std::string projectType;
};
void to_json(nlohmann::json& json, const ProjectImportResponse& response);

// The entry name of a picture in PROJECT/IMAGES: its identifier with every "/" written as "%2F".
std::string projectImageFileName(const std::string& identifier);

class ProjectManager {
public:
    // The save panel: shows `proposedName` and answers the chosen file, or none when cancelled.
    using SavePanel = std::function<void(const std::string& proposedName,
                                         std::function<void(std::optional<std::filesystem::path>)> completion)>;
    // The open panel for one archive: answers the chosen file, or none when cancelled.
    using OpenPanel = std::function<void(std::function<void(std::optional<std::filesystem::path>)> completion)>;

    struct Configuration {
        // Imported pictures go to its retained pictures; exported pictures are looked up there.
        std::shared_ptr<ImageLibrary> imageLibrary;
        // The container's private temporary directory.
        std::filesystem::path temporaryDirectory;
        // The load/save folder (the Pictures folder joined with the bundle's name); none without a
        // Pictures folder.
        std::optional<std::filesystem::path> loadSaveFolder;
        SavePanel savePanel;
        OpenPanel openPanel;
        unsigned workerThreads = 2;
    };

    template <typename T>
    using Completion = std::function<void(Result<T, ProjectError>)>;

    explicit ProjectManager(Configuration configuration);
    ~ProjectManager();
    ProjectManager(const ProjectManager&) = delete;
    ProjectManager& operator=(const ProjectManager&) = delete;

    // Shows the save panel with the title as the proposed name.
    void chooseDestination(const std::string& title,
                           std::function<void(std::optional<std::filesystem::path>)> completion);

    // Writes a project archive to `destination` and answers it. (The title only names the file in
    // the save panel.)
    void exportProject(std::string projectJson, std::string metaJson, std::vector<std::string> pictureIds,
                       std::filesystem::path destination, Completion<std::filesystem::path> completion);
    // Packs the Zarnu project `projectId` of the load/save folder to `destination` and answers it.
    // Links in the project are followed only as far as they stay inside the load/save folder; one
    // that leads out fails the export.
    void exportZarnuProject(std::string projectId, std::filesystem::path destination,
                            Completion<std::filesystem::path> completion);
    // Shows the open panel and imports the chosen archive; pictures are retained for `owner`.
    // A cancelled panel answers "Cancelled" with `noError`.
    void importProject(std::string owner, Completion<ProjectImportResponse> completion);
    // Imports the archive without a panel.
    void importArchive(std::filesystem::path archive, std::string owner, Completion<ProjectImportResponse> completion);

    // A Zarnu project id names a file and a folder in the load/save folder: a plain file name.
    static bool isValidProjectId(const std::string& projectId);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace pp
