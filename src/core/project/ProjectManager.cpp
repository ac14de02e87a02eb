/*
 * Exports projects to archives and imports them back, doing all file work on a worker pool and
 * answering on the main queue. Each public method captures the Shared state by shared pointer,
 * runs the matching Shared method through answerOnMain and posts the result to its completion. An
 * export fills a project folder (META-INF, PROJECT, and pictures or a load/save project) inside a
 * private work folder, packs it with packFolder and removes the work folder. An import checks and
 * extracts the archive into another work folder, reads its version and mimetype, then either
 * returns the JSON texts with newly retained pictures or copies the load/save project into the
 * load/save folder under a new identifier.
 */
#include "core/project/ProjectManager.h"

#include "base/FileRead.h"
#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "base/Try.h"
#include "core/images/ImageLibrary.h"
#include "core/loadsave/LoadSaveFolder.h"
#include "core/project/ProjectArchive.h"
#include "core/zip/Zip.h"

#include <glib.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

namespace pp {

namespace fs = std::filesystem;

void to_json(nlohmann::json& json, const ProjectError& error) {
    json = nlohmann::json{{"message", error.message}, {"code", static_cast<int>(error.code)}};
}

void to_json(nlohmann::json& json, const ProjectImportResponse& response) {
    json = nlohmann::json{{"title", response.title},
                          {"projectJson", response.projectJson},
                          {"metaJson", response.metaJson},
                          {"pictureItems", response.pictureItems},
                          {"pictureIdMap", response.pictureIdMap},
                          {"projectType", response.projectType}};
}

namespace {

using Step = Result<void, ProjectError>;

// A file-system failure: the page receives its description with `io`.
Failure<ProjectError> ioError(std::string description) {
    return fail(ProjectError{std::move(description), GeneralError::io});
}

// Whitespace is the C set; an all-blank text gives the empty string, and "  1.0\n" gives "1.0", so
// a version file ending in a newline still matches.
std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// readFile reports no cause, so the error names only the file.
Result<std::string, ProjectError> readText(const fs::path& file) {
    auto text = readFile(file);
    if (!text) return ioError("cannot read " + file.string());
    return std::move(*text);
}

// The file's mode travels into the archive: readable by all, like any file the user saves (the
// atomic write's temporary file is private).
Step writeText(const fs::path& file, const std::string& text) {
    // A failure to change the mode is ignored, since the text itself was written.
    if (!writeFileAtomically(file, text)) return ioError("cannot write " + file.string());
    std::error_code ignored;
    fs::permissions(
        file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read, ignored);
    return {};
}

Step createFolder(const fs::path& folder) {
    std::error_code error;
    // Missing parents are created too, and an existing folder is not an error.
    fs::create_directories(folder, error);
    if (error) return ioError("cannot create " + folder.string() + ": " + error.message());
    return {};
}

Step copyItem(const fs::path& from, const fs::path& to) {
    std::error_code error;
    // fs::status follows links, so a link to a folder is copied as a folder.
    const auto status = fs::status(from, error);
    if (error) return ioError("cannot copy " + from.string() + ": " + error.message());
    if (fs::is_directory(status)) {
        // Without overwrite options a recursive copy fails on a file already at the target,
        // whereas a single file replaces an existing target.
        fs::copy(from, to, fs::copy_options::recursive, error);
    } else {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    }
    if (error) return ioError("cannot copy " + from.string() + " to " + to.string() + ": " + error.message());
    return {};
}

// A folder of its own for one export or import, below the private temporary directory and never
// named by the page: two exports with one title never share a folder, and no title reaches a
// place outside.
Result<fs::path, ProjectError> makeWorkFolder(const fs::path& temporaryDirectory, const std::string& kind) {
    // The private parent is created first because mkdtemp creates only the last component.
    if (!createPrivateDirectory(temporaryDirectory)) return ioError("cannot create " + temporaryDirectory.string());
    std::string pattern = (temporaryDirectory / (kind + "-XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's path,
    // "export-" followed by six random characters for an export.
    if (!g_mkdtemp_full(pattern.data(), 0700)) {
        return ioError("cannot create a folder in " + temporaryDirectory.string());
    }
    return fs::path(pattern);
}

void removeWorkFolder(const fs::path& folder) {
    std::error_code error;
    // Removal failures are only logged: the result of the export or import is already decided.
    fs::remove_all(folder, error);
    if (error) log::warning("Could not remove {}: {}", folder.string(), error.message());
}

// The project folder: META-INF with the file version, and PROJECT.
Step makeProjectFolder(const fs::path& folder) {
    PP_TRY(createFolder(folder / "META-INF"));
    PP_TRY(createFolder(folder / "PROJECT"));
    // The version file is the one importUnpacked reads first and compares, after trimming, with
    // kProjectFileVersion.
    return writeText(folder / "META-INF" / "file-version", kProjectFileVersion);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // An empty pattern would match everywhere without advancing, so the text comes back unchanged.
    if (from.empty()) return text;
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not replaced again: "a/b" with "/" to "%2F" becomes "a%2Fb".
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The JSON text with every string that is exactly `from` (a value or a key) written as `to`;
// strings that merely contain it, and everything else, stay byte for byte. None when the text
// is not JSON.
std::optional<std::string> withStringReplaced(const std::string& json, const std::string& from, const std::string& to) {
    // accept checks the text without building a value, and the rewrite below edits the original
    // bytes, keeping formatting and key order that a parse and dump would change.
    if (!nlohmann::json::accept(json)) return std::nullopt;
    std::string result;
    result.reserve(json.size());
    size_t copied = 0;
    for (size_t at = json.find('"'); at != std::string::npos; at = json.find('"', at)) {
        // Valid JSON has quotes only around strings, and inside one only escaped.
        size_t end = at + 1;
        while (json[end] != '"') end += json[end] == '\\' ? 2 : 1;
        // The token spans both quotes; the scan above skips the character after each backslash, so
        // an escaped quote never ends it, and "\"abc\"" compares its inner abc directly.
        const std::string_view token(json.data() + at, end + 1 - at);
        const bool escaped = token.find('\\') != std::string_view::npos;
        bool equal = token.substr(1, token.size() - 2) == from;
        if (escaped) {
            const auto decoded = nlohmann::json::parse(token, nullptr, /*allow_exceptions=*/false);
            equal = decoded.is_string() && decoded.get_ref<const std::string&>() == from;
        }
        if (equal) {
            result.append(json, copied, at - copied);
            // dump writes the new value as a quoted JSON string with any escapes it needs.
            result += nlohmann::json(to).dump();
            copied = end + 1;
        }
        // Scanning resumes after the closing quote, so the next search never starts inside a
        // string.
        at = end + 1;
    }
    result.append(json, copied, std::string::npos);
    return result;
}

std::string lowerCaseUuid() {
    GCharPtr uuid(g_uuid_string_random());
    std::string text = uuid.get();
    for (char& c : text) c = g_ascii_tolower(c);
    return text;
}

}  // namespace

// Everything the export and import work needs; each queued task holds it by shared pointer rather
// than reaching it through the ProjectManager.
struct ProjectManager::Shared {
    // workers is sized from configuration.workerThreads, which works because configuration is
    // declared, and so built, before workers.
    explicit Shared(Configuration settings)
        : configuration(std::move(settings)), workers(configuration.workerThreads) {}

    Step exportImages(const fs::path& projectFolder, const std::vector<std::string>& pictureIds);
    Step pack(const fs::path& folder, const fs::path& destination, const char* mimeType);
    // Fills a fresh work folder's "project" folder, packs it into `destination` when filling
    // succeeded, and removes the work folder either way.
    Result<fs::path, ProjectError> exportThroughWorkFolder(const fs::path& destination, const char* mimeType,
                                                           const std::function<Step(const fs::path& folder)>& fill);
    Result<fs::path, ProjectError> exportProject(const std::string& projectJson, const std::string& metaJson,
                                                 const std::vector<std::string>& pictureIds,
                                                 const fs::path& destination);
    Result<fs::path, ProjectError> exportZarnuProject(const std::string& projectId, const fs::path& destination);
    Result<ProjectImportResponse, ProjectError> importArchive(const fs::path& archive, const std::string& owner);
    Result<ProjectImportResponse, ProjectError> importUnpacked(const fs::path& folder, const std::string& title,
                                                               const std::string& owner);
    Result<ProjectImportResponse, ProjectError> importZarnu(const fs::path& folder, const std::string& title);
    Step importImages(const fs::path& imagesFolder, const std::string& owner, ProjectImportResponse& response);

    Configuration configuration;
    WorkPool workers;
};

// Copies the pictures into IMAGES below the project's PROJECT folder. Each picture copies its own
// file; the copies run side by side and report on the main queue while this worker waits.
Step ProjectManager::Shared::exportImages(const fs::path& projectFolder, const std::vector<std::string>& pictureIds) {
    const auto imagesFolder = projectFolder / "IMAGES";
    PP_TRY(createFolder(imagesFolder));
    // Duplicate identifiers are dropped so no picture is copied twice; only the images the library
    // returns are copied.
    const std::set<std::string> unique(pictureIds.begin(), pictureIds.end());
    const auto images = configuration.imageLibrary->imagesNow({unique.begin(), unique.end()});
    // With no images IMAGES stays empty and is packed as an empty .DS_Store placeholder entry.
    if (images.empty()) return {};

    struct Copies {
        std::mutex mutex;
        std::condition_variable ended;
        size_t running = 0;
        bool failed = false;
    };
    // Each callback holds the state too, so the mutex stays valid while the last callback releases
    // its lock, even after this function has returned.
    auto copies = std::make_shared<Copies>();
    for (const auto& image : images) {
        const std::string name = projectImageFileName(image->identifier());
        // An identifier that maps to an empty name is skipped rather than copied onto the IMAGES
        // folder itself.
        if (name.empty()) continue;
        {
            std::lock_guard lock(copies->mutex);
            // The count rises before the copy starts, so a callback that runs at once cannot bring
            // it to zero early.
            ++copies->running;
        }
        image->copyRetainableImage(imagesFolder / name, [copies](bool copied) {
            std::lock_guard lock(copies->mutex);
            if (!copied) copies->failed = true;
            --copies->running;
            copies->ended.notify_all();
        });
    }
    std::unique_lock lock(copies->mutex);
    // This worker blocks until every started copy has reported; a single failed copy fails the
    // export, but only after all have ended.
    copies->ended.wait(lock, [&] { return copies->running == 0; });
    if (copies->failed) {
        log::error("Could not write all images");
        return fail(ProjectError{"Could not write all images", GeneralError::io});
    }
    return {};
}

Step ProjectManager::Shared::pack(const fs::path& folder, const fs::path& destination, const char* mimeType) {
    auto packed = project::packFolder(folder, destination, mimeType);
    if (packed) return {};
    // A closing failure gets a fixed message, while every other failure passes the pack's
    // description on to the page.
    if (packed.error().kind == project::PackError::Kind::closing) {
        log::error("Failed to close archive");
        return fail(ProjectError{"Failed to close archive", GeneralError::io});
    }
    log::error("Error when zipping project: {}", packed.error().description);
    return ioError(packed.error().description);
}

Result<fs::path, ProjectError> ProjectManager::Shared::exportThroughWorkFolder(
    const fs::path& destination, const char* mimeType, const std::function<Step(const fs::path& folder)>& fill) {
    auto work = makeWorkFolder(configuration.temporaryDirectory, "export");
    if (!work) {
        log::error("Error during export: {}", work.error().message);
        return fail(work.error());
    }
    const auto folder = work.value() / "project";
    Step exported = fill(folder);
    // A failed fill never reaches packFolder, so the destination stays as it was.
    if (exported) exported = pack(folder, destination, mimeType);
    removeWorkFolder(work.value());
    if (!exported) return fail(exported.error());
    return destination;
}

Result<fs::path, ProjectError> ProjectManager::Shared::exportProject(const std::string& projectJson,
                                                                     const std::string& metaJson,
                                                                     const std::vector<std::string>& pictureIds,
                                                                     const fs::path& destination) {
    return exportThroughWorkFolder(destination, kProjectMimeType, [&](const fs::path& folder) -> Step {
        // The inner lambda lets PP_TRY return early from the three steps so that one log line
        // covers all of them; picture copy failures are logged inside exportImages instead.
        auto prepared = [&]() -> Step {
            PP_TRY(makeProjectFolder(folder));
            PP_TRY(writeText(folder / "PROJECT" / "projectDescriptor.json", projectJson));
            return writeText(folder / "META-INF" / "metadata.json", metaJson);
        }();
        if (!prepared) {
            log::error("Error during export: {}", prepared.error().message);
            return prepared;
        }
        return exportImages(folder / "PROJECT", pictureIds);
    });
}

Result<fs::path, ProjectError> ProjectManager::Shared::exportZarnuProject(const std::string& projectId,
                                                                          const fs::path& destination) {
    // Checked before any work folder exists, because the id becomes file names both in the archive
    // and in the load/save folder.
    if (!isValidProjectId(projectId)) {
        log::error("Error during export: the project id \"{}\" is not a file name", projectId);
        return ioError("Invalid project id");
    }
    return exportThroughWorkFolder(destination, kZarnuProjectMimeType, [&](const fs::path& folder) -> Step {
        auto prepared = [&]() -> Step {
            PP_TRY(makeProjectFolder(folder));
            PP_TRY(writeText(folder / "META-INF" / "project-id", projectId));
            const auto& root = configuration.loadSaveFolder;
            if (!root) {
                // The error text begins with the fileNotFound case name while the code stays io.
                return ioError(std::string(caseName(GeneralError::fileNotFound)) + ": there is no Pictures folder");
            }
            // The archive holds what the load/save module would hand the page: links are followed
            // only as far as they stay inside the folder, so no private file is ever packed.
            auto loadSave = LoadSaveFolder::open(*root, LoadSaveFolder::Creation::existing);
            if (!loadSave) {
                return ioError("cannot open " + root->string() + ": " +
                               std::error_code(loadSave.error(), std::generic_category()).message());
            }
            // The project's JSON file is copied first and then its folder of the same name; the
            // first copy that fails ends the export.
            for (const auto& name : {projectId + ".json", projectId}) {
                if (auto copied = loadSave->copyOut(name, folder / "PROJECT" / name); !copied) {
                    return ioError(copied.error());
                }
            }
            return {};
        }();
        if (!prepared) log::error("Error during export: {}", prepared.error().message);
        return prepared;
    });
}

Result<ProjectImportResponse, ProjectError> ProjectManager::Shared::importArchive(const fs::path& archive,
                                                                                  const std::string& owner) {
    auto work = makeWorkFolder(configuration.temporaryDirectory, "import");
    if (!work) {
        log::error("Error importing project: {}", work.error().message);
        return fail(work.error());
    }
    // An entry that extraction would have to skip (it would land outside the folder, or is a
    // link) makes the archive unusable rather than quietly incomplete.
    auto unpacked = zip::checkEntryNames(archive);
    if (unpacked) {
        auto extracted = zip::extractAll(archive, work.value());
        if (!extracted) unpacked = fail(extracted.error());
    }
    // The generic unzip error is what the page receives when checking or extracting fails; the
    // cause goes only to the log.
    Result<ProjectImportResponse, ProjectError> imported = fail(ProjectError{"Unzip error", GeneralError::io});
    if (!unpacked) {
        log::error("Error importing project: {}", unpacked.error());
    } else {
        // The archive's file name without its extension becomes the title, so "Trip.zip" gives
        // "Trip".
        imported = importUnpacked(work.value(), archive.stem().string(), owner);
        // Only io failures are logged here; a version mismatch reaches the page without a log
        // line.
        if (!imported && imported.error().code == GeneralError::io) {
            log::error("Error importing project: {}", imported.error().message);
        }
    }
    removeWorkFolder(work.value());
    return imported;
}

Result<ProjectImportResponse, ProjectError> ProjectManager::Shared::importUnpacked(const fs::path& folder,
                                                                                   const std::string& title,
                                                                                   const std::string& owner) {
    // PP_TRY returns the io error when the file is absent, so an archive without META-INF fails
    // before its mimetype is read.
    const std::string version = trimmed(PP_TRY(readText(folder / "META-INF" / "file-version")));
    if (version != kProjectFileVersion) {
        return fail(ProjectError{"Version mismatch: " + version, GeneralError::versionMismatch});
    }
    const std::string mimeType = trimmed(PP_TRY(readText(folder / "mimetype")));
    // The mimetype entry that packFolder writes first becomes the file "mimetype" at the top of
    // the extracted folder.
    if (mimeType == kZarnuProjectMimeType) return importZarnu(folder, title);
    if (mimeType != kProjectMimeType) return ioError("unknownMimeType: " + mimeType);
    ProjectImportResponse response;
    response.title = title;
    response.projectJson = PP_TRY(readText(folder / "PROJECT" / "projectDescriptor.json"));
    response.metaJson = PP_TRY(readText(folder / "META-INF" / "metadata.json"));
    PP_TRY(importImages(folder / "PROJECT" / "IMAGES", owner, response));
    return response;
}

// Retains every visible file of the unpacked IMAGES folder for the owner under a new identifier.
// A picture that cannot be retained is logged and left out; it does not fail the import.
Step ProjectManager::Shared::importImages(const fs::path& imagesFolder, const std::string& owner,
                                          ProjectImportResponse& response) {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator it(imagesFolder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        // Hidden names are skipped, which also drops the .DS_Store placeholder of an empty IMAGES
        // folder; an IMAGES folder that is missing makes the listing fail with io.
        if (name.empty() || name[0] == '.' || !it->is_regular_file(typeError)) continue;
        files.push_back(it->path());
    }
    if (error) return ioError("cannot list " + imagesFolder.string() + ": " + error.message());
    // Sorting retains the pictures in file-name order, so pictureItems keeps a stable order.
    std::sort(files.begin(), files.end());
    auto& retained = configuration.imageLibrary->retainedImagesSource();
    for (const auto& file : files) {
        // Reverses projectImageFileName: the file "a%2Fb.jpg" gives back the old id "a/b.jpg".
        const std::string oldId = replaceAll(file.filename().string(), "%2F", "/");
        std::promise<Result<std::shared_ptr<Image>, ImageError>> answer;
        auto answered = answer.get_future();
        // The unpacked folder goes once the import has answered: its pictures move, not copy.
        retained.retainFile(
            file, owner,
            [&answer](Result<std::shared_ptr<Image>, ImageError> result) { answer.set_value(std::move(result)); },
            FileHandover::move);
        // Waiting here keeps answer alive until the callback has set it, since the callback holds
        // it by reference; pictures are therefore retained one at a time.
        auto image = answered.get();
        if (!image) {
            log::error("Error importing image {}: {}", oldId, image.error().description());
            continue;
        }
        response.pictureIdMap[oldId] = image.value()->identifier();
        response.pictureItems.push_back(image.value()->json());
    }
    return {};
}

// The Zarnu project goes back into the load/save folder under a new identifier: its JSON file with
// every string that is the old identifier replaced, and its folder.
Result<ProjectImportResponse, ProjectError> ProjectManager::Shared::importZarnu(const fs::path& folder,
                                                                                const std::string& title) {
    // The id is checked before it is used to build paths inside the extracted folder.
    const std::string oldId = trimmed(PP_TRY(readText(folder / "META-INF" / "project-id")));
    if (!isValidProjectId(oldId)) return ioError("the archive's project id \"" + oldId + "\" is not a file name");
    const auto& root = configuration.loadSaveFolder;
    if (!root) return ioError(std::string(caseName(GeneralError::fileNotFound)) + ": there is no Pictures folder");
    // A fresh identifier keeps the imported project from replacing one already in the load/save
    // folder.
    const std::string newId = lowerCaseUuid();
    const std::string json = PP_TRY(readText(folder / "PROJECT" / (oldId + ".json")));
    // Only the strings that are the identifier name the project; a key or a text that merely
    // contains it ("name" for the id "a") stays as it is.
    const auto rewritten = withStringReplaced(json, oldId, newId);
    if (!rewritten) return ioError("the archive's project file " + oldId + ".json is not JSON");
    // Creates the load/save folder when it does not exist yet.
    PP_TRY(createFolder(*root));
    // The folder first: a JSON file never names a folder that is not there.
    if (auto copied = copyItem(folder / "PROJECT" / oldId, *root / newId); !copied) {
        // A partial copy is removed, so a failed copy leaves no folder under the new id.
        std::error_code ignored;
        fs::remove_all(*root / newId, ignored);
        return fail(copied.error());
    }
    // The rewritten JSON, {"id":"old"} becoming {"id":"<new id>"}, is written under the new id's
    // file name.
    PP_TRY(writeText(*root / (newId + ".json"), *rewritten));
    ProjectImportResponse response;
    response.title = title;
    // This kind returns no JSON texts or pictures; projectType marks which kind of import the
    // response describes.
    response.projectType = "zarnu";
    return response;
}

std::string projectImageFileName(const std::string& identifier) {
    // Identifiers containing "/" become flat file names: "a/b" gives "a%2Fb".
    return replaceAll(identifier, "/", "%2F");
}

ProjectManager::ProjectManager(Configuration configuration)
    : m_shared(std::make_shared<Shared>(std::move(configuration))) {}

ProjectManager::~ProjectManager() = default;

// Rejects every id that could name anything but one entry of the folder: empty, ".", "..", or one
// containing "/" or a NUL byte.
bool ProjectManager::isValidProjectId(const std::string& projectId) {
    return !projectId.empty() && projectId != "." && projectId != ".." && projectId.find('/') == std::string::npos &&
           projectId.find('\0') == std::string::npos;
}

void ProjectManager::chooseDestination(const std::string& title,
                                       std::function<void(std::optional<fs::path>)> completion) {
    // Without a save panel the completion receives none at once, before this call returns.
    if (!m_shared->configuration.savePanel) return completion(std::nullopt);
    m_shared->configuration.savePanel(title, std::move(completion));
}

namespace {

// Runs `work` on the workers and hands its result to the completion on the main thread.
template <typename T, typename Work>
void answerOnMain(WorkPool& workers, Work work, std::function<void(Result<T, ProjectError>)> completion) {
    workers.async([work = std::move(work), completion = std::move(completion)]() mutable {
        // The result goes into shared storage so the posted closure carries a pointer to it
        // instead of a copy.
        auto result = std::make_shared<Result<T, ProjectError>>(work());
        // The completion runs on the main thread, whichever worker did the work.
        mainqueue::post([result, completion = std::move(completion)] { completion(std::move(*result)); });
    });
}

}  // namespace

void ProjectManager::exportProject(std::string projectJson, std::string metaJson, std::vector<std::string> pictureIds,
                                   fs::path destination, Completion<fs::path> completion) {
    answerOnMain<fs::path>(
        m_shared->workers,
        [shared = m_shared, projectJson = std::move(projectJson), metaJson = std::move(metaJson),
         pictureIds = std::move(pictureIds), destination = std::move(destination)] {
            return shared->exportProject(projectJson, metaJson, pictureIds, destination);
        },
        std::move(completion));
}

void ProjectManager::exportZarnuProject(std::string projectId, fs::path destination, Completion<fs::path> completion) {
    answerOnMain<fs::path>(
        m_shared->workers,
        [shared = m_shared, projectId = std::move(projectId), destination = std::move(destination)] {
            return shared->exportZarnuProject(projectId, destination);
        },
        std::move(completion));
}

void ProjectManager::importProject(std::string owner, Completion<ProjectImportResponse> completion) {
    // An invalid owner is answered synchronously, before any panel opens.
    if (!RetainedImageSource::isValidContext(owner)) {
        log::error("Error importing project: the owner \"{}\" is not a valid context", owner);
        return completion(fail(ProjectError{"Invalid owner", GeneralError::inputInvalid}));
    }
    auto answer = [shared = m_shared, owner = std::move(owner),
                   completion = std::move(completion)](std::optional<fs::path> archive) mutable {
        // Cancelling is answered as a failure whose code is noError.
        if (!archive) return completion(fail(ProjectError{"Cancelled", GeneralError::noError}));
        answerOnMain<ProjectImportResponse>(
            shared->workers,
            [shared, archive = std::move(*archive), owner = std::move(owner)] {
                return shared->importArchive(archive, owner);
            },
            std::move(completion));
    };
    // Without an open panel the import ends at once as cancelled.
    if (!m_shared->configuration.openPanel) return answer(std::nullopt);
    m_shared->configuration.openPanel(std::move(answer));
}

void ProjectManager::importArchive(fs::path archive, std::string owner, Completion<ProjectImportResponse> completion) {
    // Imports an archive the caller already chose, with no panel, on the workers.
    answerOnMain<ProjectImportResponse>(
        m_shared->workers,
        [shared = m_shared, archive = std::move(archive), owner = std::move(owner)] {
            return shared->importArchive(archive, owner);
        },
        std::move(completion));
}

}  // namespace pp
