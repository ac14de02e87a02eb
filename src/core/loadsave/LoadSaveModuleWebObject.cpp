/*
 * Answers the load/save requests of a page against a folder below the pictures directory: HEAD
 * checks an item, GET loads a file or lists a folder, POST saves a body or, with "rename", moves
 * an item, and DELETE removes one. `handle` picks the operation from the method,
 * `parseLoadSaveRequest` splits the URL into unescaped path components and query parameters, and
 * the operation runs on `m_queue` with copied values only. Every operation resolves its components
 * with `itemBelow`, which refuses an item that symbolic links would place outside the folder.
 * Saves write a hidden temporary file and rename it into place.
 */
#include "core/loadsave/LoadSaveModuleWebObject.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/Text.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pp {
namespace {

namespace fs = std::filesystem;

// Listings, which are JSON, are sent with this type too.
constexpr const char* kContentType = "application/octet-stream";

ServerResponse answer(int status, std::string body) {
    return ServerResponse::data(std::move(body), kContentType, status);
}

std::optional<std::string> unescaped(std::string_view text) {
    // NUL bytes and broken escapes make the segment unusable as a file name.
    GCharPtr decoded(g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr));
    if (!decoded) return std::nullopt;
    return std::string(decoded.get());
}

// The components of a path below the folder: empty ones and "." are left out, ".." is refused.
std::optional<std::vector<std::string>> componentsOf(const std::string& path) {
    // Example: "/a//./b/" gives "a" and "b"; "" and "/" give no components, which names the folder
    // itself; "a/../b" gives none. The `<=` bound also takes the segment after the last "/", an
    // empty one when the path ends with "/".
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string component = path.substr(start, end - start);
        if (component == "..") return std::nullopt;
        if (!component.empty() && component != ".") components.push_back(std::move(component));
        start = end + 1;
    }
    return components;
}

bool isBelow(const fs::path& path, const fs::path& root) {
    // Compared whole: "/p/ab" is not below "/p/a", and a path equal to the root counts as below.
    auto pathIt = path.begin();
    for (auto rootIt = root.begin(); rootIt != root.end(); ++rootIt, ++pathIt) {
        if (rootIt->empty()) continue;  // a trailing separator
        if (pathIt == path.end() || *pathIt != *rootIt) return false;
    }
    return true;
}

// The item the components name below the folder; none when it would lie outside the folder once
// symbolic links are followed (a link inside the folder that points elsewhere), or when a link on
// the way leads nowhere (whatever a save made there could end up outside).
std::optional<fs::path> itemBelow(const fs::path& folder, const std::vector<std::string>& components) {
    std::error_code error;
    // `real` follows the resolved place of the item, while `item`, the value returned, keeps the
    // path as named through `folder`.
    const fs::path realFolder = fs::weakly_canonical(folder, error);
    if (error) return std::nullopt;
    fs::path item = folder;
    fs::path real = realFolder;
    bool beyondExisting = false;
    for (const auto& component : components) {
        item /= component;
        real /= component;
        if (beyondExisting) continue;
        struct stat status {};
        // Each existing component is looked at without following it; a link is resolved whole and
        // must land below the real folder. Example: with "x" a link to "/elsewhere", the
        // components "x" and "y" give none.
        if (::lstat(real.c_str(), &status) != 0) {
            // Nothing is there (or cannot be looked at): the rest is taken as it stands.
            beyondExisting = true;
            continue;
        }
        if (!S_ISLNK(status.st_mode)) continue;
        real = fs::canonical(real, error);
        if (error || !isBelow(real, realFolder)) return std::nullopt;
    }
    if (!isBelow(real, realFolder)) return std::nullopt;
    return item;
}

bool itemExists(const fs::path& path) {
    std::error_code error;
    // An error while looking counts as missing.
    return fs::exists(path, error);
}

std::string errnoText(int code) {
    return std::error_code(code, std::generic_category()).message();
}

// A failure of a save step: its errno and its description.
struct SaveFailure {
    int code = 0;
    std::string description;
};

SaveFailure saveFailure(int code) {
    return SaveFailure{code, errnoText(code)};
}

// Writes the bytes to a new hidden file beside the target and renames it into place, so that the
// target holds the old or the new bytes, never a part of them. Without `overwrite` an existing
// target is kept (EEXIST).
Result<void, SaveFailure> writeThroughTemporaryFile(const fs::path& target, const std::string& bytes, bool overwrite) {
    const fs::path folder = target.parent_path();
    fs::path temporary;
    int descriptor = -1;
    // The temporary file sits in the target's folder, so the rename stays on one file system, and
    // its name starts with "." so listings skip it: "a.json" becomes ".a.json.<8 hex
    // digits>.saving". Only EEXIST tries another name, up to 8 times; any other open error fails
    // at once.
    for (int attempt = 0; attempt < 8 && descriptor < 0; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", g_random_int());
        temporary = folder / ("." + target.filename().string() + "." + suffix + ".saving");
        descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor < 0 && errno != EEXIST) return fail(saveFailure(errno));
    }
    if (descriptor < 0) return fail(saveFailure(EEXIST));
    // Removes the temporary file and fails with the code; every caller closes the descriptor
    // first.
    auto discard = [&](int code) {
        ::unlink(temporary.c_str());
        return fail(saveFailure(code));
    };
    size_t written = 0;
    // write may take part of the bytes or be interrupted; the loop goes on until all are written.
    while (written < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(descriptor);
            return discard(code);
        }
        written += static_cast<size_t>(count);
    }
    // The bytes reach the disk before the name does: after a crash the target is whole.
    if (::fsync(descriptor) != 0) {
        const int code = errno;
        ::close(descriptor);
        return discard(code);
    }
    // close can report an error of a deferred write, which fails the save as well.
    if (::close(descriptor) != 0) return discard(errno);
    if (overwrite) {
        if (::rename(temporary.c_str(), target.c_str()) != 0) return discard(errno);
        return {};
    }
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    // RENAME_NOREPLACE fails with EEXIST when the target appeared meanwhile; only EINVAL or
    // ENOSYS, a file system or kernel without the flag, lead to the check and plain rename below.
    if (errno != EINVAL && errno != ENOSYS) return discard(errno);
    // A file system without an atomic "rename unless it exists".
    if (itemExists(target)) return discard(EEXIST);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return discard(errno);
    return {};
}

// Moves an item; an existing destination is never replaced.
Result<void, std::string> moveWithoutReplacing(const fs::path& from, const fs::path& to) {
    // Same order as in `writeThroughTemporaryFile`: the call with RENAME_NOREPLACE first, the
    // existence check and plain rename only when the flag is not supported.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return fail(errnoText(errno));
    if (itemExists(to)) return fail(errnoText(EEXIST));
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(errnoText(errno));
    return {};
}

std::optional<std::string> readWholeFile(const fs::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    struct stat status {};
    std::string bytes;
    // Only regular files are read; a folder or device gives none, which `loadFile` answers with
    // 404.
    bool ok = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    if (ok) {
        bytes.resize(static_cast<size_t>(status.st_size));
        size_t done = 0;
        while (ok) {
            // The size from fstat is a first guess. Example: 10 bytes at fstat and 12 when read:
            // the first read fills 10, the string grows by 64 KiB, the next read brings 2, the
            // next 0, and the final resize leaves 12.
            if (done == bytes.size()) bytes.resize(bytes.size() + 64 * 1024);  // the file grew
            const ssize_t count = ::read(descriptor, bytes.data() + done, bytes.size() - done);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) ok = false;
            if (count <= 0) break;
            done += static_cast<size_t>(count);
        }
        bytes.resize(done);
    }
    ::close(descriptor);
    if (!ok) return std::nullopt;
    return bytes;
}

// The text after the last "." of a file name, without the dot; empty when there is none.
std::string pathExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension: ".profile" gives "", "a.tar.gz" gives
    // "gz", and "a." gives "".
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// The pointer points into `request.parameters` and is valid while the request lives; null when the
// parameter was not given.
const std::string* parameter(const LoadSaveRequest& request, const char* name) {
    auto found = request.parameters.find(name);
    return found == request.parameters.end() ? nullptr : &found->second;
}

ServerResponse checkFile(const std::optional<fs::path>& folder, const LoadSaveRequest& request) {
    // No folder and a missing item both answer 404, an item outside the folder 400, and an
    // existing one 200 with no body.
    if (!folder) return answer(404, request.path);
    auto target = itemBelow(*folder, request.components);
    if (!target) return answer(400, request.path);
    return itemExists(*target) ? answer(200, {}) : answer(404, request.path);
}

ServerResponse loadFile(const std::optional<fs::path>& folder, const LoadSaveRequest& request) {
    if (!folder) return answer(404, request.path);
    auto target = itemBelow(*folder, request.components);
    if (!target) return answer(400, request.path);
    auto bytes = readWholeFile(*target);
    // Any failure to read, a folder included, answers 404.
    if (!bytes) return answer(404, request.path);
    return answer(200, std::move(*bytes));
}

ServerResponse listDirectory(const std::optional<fs::path>& folder, const LoadSaveRequest& request) {
    if (!folder) return answer(404, request.path);
    auto target = itemBelow(*folder, request.components);
    if (!target) return answer(400, request.path);
    std::error_code error;
    if (!fs::is_directory(*target, error)) return answer(404, request.path);
    // "ext" is compared exactly, without the dot and with case: "png" matches "a.png" but not
    // "a.PNG" or "a.png.bak".
    const std::string* extension = parameter(request, "ext");
    nlohmann::json files = nlohmann::json::array();
    fs::directory_iterator entries(*target, error);
    // increment with an error code ends the loop on failure, which is then answered with 500
    // instead of a partial listing.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code statusError;
        // Links, folders and entries whose kind cannot be read are left out.
        if (entries->symlink_status(statusError).type() != fs::file_type::regular || statusError) continue;
        if (extension && pathExtension(name) != *extension) continue;
        if (!isValidUtf8(name)) {
            // JSON carries text only: a name that is no UTF-8 cannot be listed, but the folder's
            // other files still are.
            log::warning("LSM Not listing a file whose name is not UTF-8 in {}", request.path);
            continue;
        }
        files.push_back(name);
    }
    if (error) {
        log::error("LSM Error listing contents: {}", error.message());
        return answer(500, error.message());
    }
    // The body is {"files": [...]} with the names in the order the directory gives them.
    return answer(200, nlohmann::json{{"files", std::move(files)}}.dump());
}

ServerResponse saveFile(const std::optional<fs::path>& folder, const LoadSaveRequest& request,
                        const std::optional<std::string>& body) {
    if (!folder) return answer(500, "No write access to folder");
    // A present but empty body is saved as an empty file; only a missing one is refused.
    if (!body) return answer(500, "Body empty");
    auto target = itemBelow(*folder, request.components);
    if (!target) return answer(400, request.path);
    const std::string* overwriteValue = parameter(request, "overwrite");
    // Only the exact text "true" overwrites; "1" or "TRUE" do not.
    const bool overwrite = overwriteValue && *overwriteValue == "true";

    auto failed = [&](const SaveFailure& failure) {
        log::error("LSM Error saving file: {}", failure.description);
        // Permission errors and a read-only file system answer 405; every other failure answers
        // 500 with its description.
        if (failure.code == EACCES || failure.code == EPERM || failure.code == EROFS) {
            return answer(405, request.path);
        }
        return answer(500, failure.description);
    };
    std::error_code error;
    // Missing parent folders are made first, so a save to "new/sub/a.json" works in an empty
    // folder.
    fs::create_directories(target->parent_path(), error);
    if (error) return failed(SaveFailure{error.value(), error.message()});
    // An existing target without `overwrite` answers 422 before any temporary file is made.
    if (!overwrite && itemExists(*target)) return answer(422, request.path);
    auto written = writeThroughTemporaryFile(*target, *body, overwrite);
    if (!written) {
        // Someone else made the file since the check above.
        if (!overwrite && written.error().code == EEXIST && itemExists(*target)) return answer(422, request.path);
        return failed(written.error());
    }
    return answer(200, request.path);
}

ServerResponse moveFile(const std::optional<fs::path>& folder, const LoadSaveRequest& request) {
    if (!folder) return answer(500, "No write access to folder");
    auto target = itemBelow(*folder, request.components);
    const std::string* name = parameter(request, "rename");
    // `name` is not null here: `handle` chooses the move only when "rename" is given, and
    // `parseLoadSaveRequest` has already refused an absolute name or one with "..". The new name
    // is taken below the folder, not beside the item: "/sub/a.json" with rename "b.json" goes to
    // "<folder>/b.json".
    auto nameComponents = componentsOf(*name);
    auto destination = nameComponents ? itemBelow(*folder, *nameComponents) : std::nullopt;
    if (!target || !destination) return answer(400, request.path);
    if (!itemExists(*target)) return answer(404, request.path);
    // Any move failure, an existing destination included, answers 500; the description goes to the
    // log only.
    if (auto moved = moveWithoutReplacing(*target, *destination); !moved) {
        log::error("LSM Error moving file: {}", moved.error());
        return answer(500, request.path);
    }
    return answer(200, request.path);
}

ServerResponse deleteFile(const std::optional<fs::path>& folder, const LoadSaveRequest& request) {
    if (!folder) return answer(500, "No write access to folder");
    auto target = itemBelow(*folder, request.components);
    if (!target) return answer(400, request.path);
    // Removing an item that is not there succeeds, so a repeated DELETE answers 200 again;
    // remove_all takes a folder with its content and removes links without following them.
    if (!itemExists(*target)) return answer(200, request.path);
    std::error_code error;
    fs::remove_all(*target, error);
    if (error) return answer(500, error.message());
    return answer(200, request.path);
}

}  // namespace

std::optional<std::filesystem::path> loadSaveFolder(const std::optional<std::filesystem::path>& picturesDirectory,
                                                    const std::string& bundleName) {
    // No pictures directory, or an empty one, gives no folder, which reads answer with 404 and
    // writes with 500; an empty bundle name uses the pictures directory itself.
    if (!picturesDirectory || picturesDirectory->empty()) return std::nullopt;
    if (bundleName.empty()) return *picturesDirectory;
    return *picturesDirectory / bundleName;
}

Result<LoadSaveRequest, LoadSaveRefusal> parseLoadSaveRequest(const std::string& url) {
    LoadSaveRequest request;
    request.endsWithSlash = !url.empty() && url.back() == '/';
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return fail(LoadSaveRefusal{"Invalid URL"});
    const size_t authorityStart = scheme + 3;
    const size_t fragment = url.find('#', authorityStart);
    const std::string_view whole = std::string_view(url).substr(0, fragment);
    const size_t queryStart = whole.find('?', authorityStart);
    const std::string_view beforeQuery = whole.substr(0, queryStart);
    const size_t pathStart = beforeQuery.find('/', authorityStart);
    const std::string_view escapedPath =
        pathStart == std::string_view::npos ? std::string_view() : beforeQuery.substr(pathStart);
    const std::string_view query =
        queryStart == std::string_view::npos ? std::string_view() : whole.substr(queryStart + 1);

    auto path = unescaped(escapedPath);
    if (!path) return fail(LoadSaveRefusal{"Invalid path"});
    // "/sub/" names the folder "/sub"; "/" alone stays.
    if (path->size() > 1 && path->back() == '/') path->pop_back();
    request.path = *path;
    auto components = componentsOf(request.path);
    // A ".." anywhere in the unescaped path refuses the request, with the path as the answer's
    // body.
    if (!components) return fail(LoadSaveRefusal{request.path});
    request.components = std::move(*components);

    size_t start = 0;
    // Items are split on "&"; an item without "=" is skipped, while a broken escape or a name
    // given twice refuses the request.
    while (start < query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view item = query.substr(start, end - start);
        start = end + 1;
        const size_t equals = item.find('=');
        if (equals == std::string_view::npos) continue;  // an item without a value
        auto name = unescaped(item.substr(0, equals));
        auto value = unescaped(item.substr(equals + 1));
        if (!name || !value) return fail(LoadSaveRefusal{"Invalid query"});
        if (request.parameters.count(*name)) return fail(LoadSaveRefusal{"Parameter named twice: " + *name});
        request.parameters.emplace(std::move(*name), std::move(*value));
    }
    if (auto rename = request.parameters.find("rename"); rename != request.parameters.end()) {
        // The new name of a move must be relative and free of "..": "/b.json" or "a/../b" refuse
        // the request with its path.
        if (!rename->second.empty() && rename->second[0] == '/') return fail(LoadSaveRefusal{request.path});
        if (!componentsOf(rename->second)) return fail(LoadSaveRefusal{request.path});
    }
    return request;
}

LoadSaveModuleWebObject::LoadSaveModuleWebObject(std::optional<std::filesystem::path> picturesDirectory,
                                                 std::string bundleName)
    : m_picturesDirectory(std::move(picturesDirectory)), m_bundleName(std::move(bundleName)) {}

std::optional<std::filesystem::path> LoadSaveModuleWebObject::baseFolderURL() const {
    return loadSaveFolder(m_picturesDirectory, m_bundleName);
}

void LoadSaveModuleWebObject::handle(const std::string& url, const std::string& method,
                                     const std::optional<std::string>& body,
                                     std::shared_ptr<ResponseHandler> responseHandler) {
    enum class Operation { check, list, load, move, save, remove };
    Operation operation;
    // Each method maps to one operation; any other method answers 404.
    if (method == "HEAD") {
        operation = Operation::check;
    } else if (method == "GET") {
        operation = Operation::load;  // decided below: a listing when the URL ends with "/"
    } else if (method == "POST") {
        operation = Operation::save;
    } else if (method == "DELETE") {
        operation = Operation::remove;
    } else {
        responseHandler->respond(answer(404, "Not implemented"));
        return;
    }
    auto parsed = parseLoadSaveRequest(url);
    if (!parsed) {
        responseHandler->respond(answer(400, parsed.error().body));
        return;
    }
    LoadSaveRequest request = std::move(parsed).value();
    if (operation == Operation::load && request.endsWithSlash) operation = Operation::list;
    if (operation == Operation::save && request.parameters.count("rename")) operation = Operation::move;

    // The tasks hold nothing of the module: it may go while they wait.
    m_queue.async([operation, folder = baseFolderURL(), request = std::move(request), body,
                   responseHandler = std::move(responseHandler)] {
        // `folder` was taken from `baseFolderURL` when the request arrived, so the task works on
        // the folder of that moment.
        switch (operation) {
            case Operation::check: return responseHandler->respond(checkFile(folder, request));
            case Operation::list: return responseHandler->respond(listDirectory(folder, request));
            case Operation::load: return responseHandler->respond(loadFile(folder, request));
            case Operation::move: return responseHandler->respond(moveFile(folder, request));
            case Operation::save: return responseHandler->respond(saveFile(folder, request, body));
            case Operation::remove: return responseHandler->respond(deleteFile(folder, request));
        }
    });
}

}  // namespace pp
