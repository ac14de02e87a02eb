#include "core/loadsave/LoadSaveURLHandler.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/Text.h"
#include "base/Try.h"
#include "core/loadsave/LoadSaveFolder.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pp {
namespace {

namespace fs = std::filesystem;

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

// The first `count` components as a name below the folder; "." for none.
std::string joined(const std::vector<std::string>& components, size_t count) {
    std::string relative;
    for (size_t index = 0; index < count; ++index) {
        if (index > 0) relative += '/';
        relative += components[index];
    }
    return relative.empty() ? std::string(".") : relative;
}

std::string joined(const std::vector<std::string>& components) {
    return joined(components, components.size());
}

std::string errnoText(int code) {
    return std::error_code(code, std::generic_category()).message();
}

// An item below the folder as the operations that change it need it: a descriptor of the folder
// that holds it, and its name there.
struct Placed {
    FileDescriptor parent;
    std::string name;
};

// Resolves the folder that holds the item (never the folder itself: the caller refused that).
Result<Placed, int> place(const LoadSaveFolder& folder, const std::vector<std::string>& components) {
    auto parent = PP_TRY(folder.openItem(joined(components, components.size() - 1), O_PATH | O_DIRECTORY));
    return Placed{std::move(parent), components.back()};
}

// What is at the item, resolved below the folder: 0 when something is there, else errno (EXDEV
// and ELOOP when the way leads out of the folder).
int probe(const LoadSaveFolder& folder, const std::vector<std::string>& components) {
    auto item = folder.openItem(joined(components), O_PATH);
    return item ? 0 : item.error();
}

bool existsAt(int parent, const std::string& name) {
    struct stat status {};
    return ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// A failure of a save step: its errno and its description.
struct SaveFailure {
    int code = 0;
    std::string description;
};

SaveFailure saveFailure(int code) {
    return SaveFailure{code, errnoText(code)};
}

// Streams the body into a new hidden file beside the target and renames it into place, so that
// the target holds the old or the new bytes, never a part of them. Without `overwrite` an existing
// target is kept (EEXIST).
Result<void, SaveFailure> writeThroughTemporaryFile(const Placed& target, const RequestBody& body, bool overwrite) {
    const int folder = target.parent.get();
    std::string temporary;
    FileDescriptor file;
    for (int attempt = 0; attempt < 8 && !file.valid(); ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", g_random_int());
        temporary = "." + target.name + "." + suffix + ".saving";
        file = FileDescriptor(
            ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!file.valid() && errno != EEXIST) return fail(saveFailure(errno));
    }
    if (!file.valid()) return fail(saveFailure(EEXIST));
    auto discard = [&](int code) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return fail(saveFailure(code));
    };
    if (auto written = body.writeTo(file.get()); !written) return discard(written.error());
    // The bytes reach the disk before the name does: after a crash the target is whole.
    if (::fsync(file.get()) != 0) return discard(errno);
    if (::close(file.release()) != 0) return discard(errno);
    const char* name = target.name.c_str();
    if (overwrite) {
        if (::renameat(folder, temporary.c_str(), folder, name) != 0) return discard(errno);
        return {};
    }
    if (::renameat2(folder, temporary.c_str(), folder, name, RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return discard(errno);
    // A file system without an atomic "rename unless it exists".
    if (existsAt(folder, target.name)) return discard(EEXIST);
    if (::renameat(folder, temporary.c_str(), folder, name) != 0) return discard(errno);
    return {};
}

// Removes an item and, for a folder, everything in it, one name at a time below descriptors of
// the folders: a link is removed itself, never followed.
Result<void, int> removeBelow(int parent, const std::string& name) {
    struct stat status {};
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Result<void, int>() : fail(errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno);
        return {};
    }
    const int descriptor = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        // Swapped for something else since: that is removed as it is.
        if (errno != ELOOP && errno != ENOTDIR) return fail(errno);
        if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno);
        return {};
    }
    DIR* listing = ::fdopendir(descriptor);
    if (!listing) {
        const int code = errno;
        ::close(descriptor);
        return fail(code);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string child = entry->d_name;
        if (child != "." && child != "..") names.push_back(child);
    }
    int code = errno;
    for (const auto& child : names) {
        if (code != 0) break;
        if (auto removed = removeBelow(::dirfd(listing), child); !removed) code = removed.error();
    }
    ::closedir(listing);
    if (code != 0) return fail(code);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(errno);
    return {};
}

// The text after the last "." of a file name, without the dot; empty when there is none.
std::string pathExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

const std::string* parameter(const LoadSaveRequest& request, const char* name) {
    auto found = request.parameters.find(name);
    return found == request.parameters.end() ? nullptr : &found->second;
}

ServerResponse checkFile(const std::optional<fs::path>& folderPath, const LoadSaveRequest& request) {
    if (!folderPath) return answer(404, request.path);
    auto folder = LoadSaveFolder::open(*folderPath, LoadSaveFolder::Creation::existing);
    if (!folder) return answer(404, request.path);
    const int found = probe(folder.value(), request.components);
    if (leavesFolder(found)) return answer(400, request.path);
    return found == 0 ? answer(200, {}) : answer(404, request.path);
}

ServerResponse loadFile(const std::optional<fs::path>& folderPath, const LoadSaveRequest& request) {
    if (!folderPath) return answer(404, request.path);
    auto folder = LoadSaveFolder::open(*folderPath, LoadSaveFolder::Creation::existing);
    if (!folder) return answer(404, request.path);
    // Never waits for the writer of a named pipe; anything but a regular file is not read.
    auto opened = folder->openItem(joined(request.components), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) return answer(leavesFolder(opened.error()) ? 400 : 404, request.path);
    FileDescriptor file = std::move(opened).value();
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return answer(404, request.path);
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    // The server sends the file that was opened here, a piece at a time.
    ServerResponse response = ServerResponse::openedFileResponse(std::move(file), request.components.back());
    response.contentType = kContentType;
    response.status = 200;
    return response;
}

ServerResponse listDirectory(const std::optional<fs::path>& folderPath, const LoadSaveRequest& request) {
    if (!folderPath) return answer(404, request.path);
    auto folder = LoadSaveFolder::open(*folderPath, LoadSaveFolder::Creation::existing);
    if (!folder) return answer(404, request.path);
    auto opened = folder->openItem(joined(request.components), O_RDONLY | O_DIRECTORY);
    if (!opened) return answer(leavesFolder(opened.error()) ? 400 : 404, request.path);
    const int listingDescriptor = opened->release();
    DIR* listing = ::fdopendir(listingDescriptor);
    std::error_code error;
    if (!listing) {
        error = std::error_code(errno, std::generic_category());
        ::close(listingDescriptor);
    }
    const std::string* extension = parameter(request, "ext");
    nlohmann::json files = nlohmann::json::array();
    while (listing && !error) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0) error = std::error_code(errno, std::generic_category());
            break;
        }
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat status {};
        // Links, folders and entries whose kind cannot be read are left out.
        if (::fstatat(::dirfd(listing), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(status.st_mode)) continue;
        if (extension && pathExtension(name) != *extension) continue;
        if (!isValidUtf8(name)) {
            // JSON carries text only: a name that is no UTF-8 cannot be listed, but the folder's
            // other files still are.
            log::warning("LSM Not listing a file whose name is not UTF-8 in {}", request.path);
            continue;
        }
        files.push_back(name);
    }
    if (listing) ::closedir(listing);
    if (error) {
        log::error("LSM Error listing contents: {}", error.message());
        return answer(500, error.message());
    }
    return answer(200, nlohmann::json{{"files", std::move(files)}}.dump());
}

ServerResponse saveFile(const std::optional<fs::path>& folderPath, const LoadSaveRequest& request,
                        const std::optional<RequestBody>& body) {
    if (!folderPath) return answer(500, "No write access to folder");
    if (!body) return answer(500, "Body empty");
    const std::string* overwriteValue = parameter(request, "overwrite");
    const bool overwrite = overwriteValue && *overwriteValue == "true";

    auto failed = [&](const SaveFailure& failure) {
        log::error("LSM Error saving file: {}", failure.description);
        if (failure.code == EACCES || failure.code == EPERM || failure.code == EROFS) {
            return answer(405, request.path);
        }
        return answer(500, failure.description);
    };
    auto folder = LoadSaveFolder::open(*folderPath, LoadSaveFolder::Creation::create);
    if (!folder) return failed(saveFailure(folder.error()));
    // The folders on the way are made one at a time, each inside the one resolved before.
    const auto& components = request.components;
    for (size_t count = 1; count < components.size(); ++count) {
        auto parent = folder->openItem(joined(components, count - 1), O_PATH | O_DIRECTORY);
        if (!parent) {
            if (leavesFolder(parent.error())) return answer(400, request.path);
            return failed(saveFailure(parent.error()));
        }
        if (::mkdirat(parent->get(), components[count - 1].c_str(), 0777) != 0 && errno != EEXIST) {
            return failed(saveFailure(errno));
        }
    }
    auto target = place(folder.value(), components);
    if (!target) {
        if (leavesFolder(target.error())) return answer(400, request.path);
        return failed(saveFailure(target.error()));
    }
    // A link at the target that leads out is refused like any other way out (the rename would
    // only replace the link, but the page learns nothing of what lies outside).
    if (leavesFolder(probe(folder.value(), components))) return answer(400, request.path);
    if (!overwrite && existsAt(target->parent.get(), target->name)) return answer(422, request.path);
    auto written = writeThroughTemporaryFile(target.value(), *body, overwrite);
    if (!written) {
        // Someone else made the file since the check above.
        if (!overwrite && written.error().code == EEXIST && existsAt(target->parent.get(), target->name)) {
            return answer(422, request.path);
        }
        return failed(written.error());
    }
    return answer(200, request.path);
}

ServerResponse moveFile(const std::optional<fs::path>& folderPath, const LoadSaveRequest& request,
                        const std::vector<std::string>& destinationComponents) {
    if (!folderPath) return answer(500, "No write access to folder");
    auto folder = LoadSaveFolder::open(*folderPath, LoadSaveFolder::Creation::existing);
    if (!folder) return answer(404, request.path);
    auto source = place(folder.value(), request.components);
    const int sourceState = probe(folder.value(), request.components);
    auto destination = place(folder.value(), destinationComponents);
    const int destinationState = probe(folder.value(), destinationComponents);
    if ((!source && leavesFolder(source.error())) || leavesFolder(sourceState) ||
        (!destination && leavesFolder(destination.error())) || leavesFolder(destinationState)) {
        return answer(400, request.path);
    }
    if (!source || !existsAt(source->parent.get(), source->name)) return answer(404, request.path);
    if (!destination) {
        log::error("LSM Error moving file: {}", errnoText(destination.error()));
        return answer(500, request.path);
    }
    // An existing destination is never replaced.
    if (::renameat2(source->parent.get(), source->name.c_str(), destination->parent.get(), destination->name.c_str(),
                    RENAME_NOREPLACE) != 0) {
        int code = errno;
        if (code == EINVAL || code == ENOSYS) {
            code = existsAt(destination->parent.get(), destination->name) ? EEXIST : 0;
            if (code == 0 && ::renameat(source->parent.get(), source->name.c_str(), destination->parent.get(),
                                        destination->name.c_str()) != 0) {
                code = errno;
            }
        }
        if (code != 0) {
            log::error("LSM Error moving file: {}", errnoText(code));
            return answer(500, request.path);
        }
    }
    return answer(200, request.path);
}

ServerResponse deleteFile(const std::optional<fs::path>& folderPath, const LoadSaveRequest& request) {
    if (!folderPath) return answer(500, "No write access to folder");
    auto folder = LoadSaveFolder::open(*folderPath, LoadSaveFolder::Creation::existing);
    if (!folder) return answer(200, request.path);
    auto target = place(folder.value(), request.components);
    if (!target) return answer(leavesFolder(target.error()) ? 400 : 200, request.path);
    if (leavesFolder(probe(folder.value(), request.components))) return answer(400, request.path);
    if (auto removed = removeBelow(target->parent.get(), target->name); !removed) {
        return answer(500, errnoText(removed.error()));
    }
    return answer(200, request.path);
}

}  // namespace

std::optional<std::filesystem::path> loadSaveFolder(const std::optional<std::filesystem::path>& picturesDirectory,
                                                    const std::string& bundleName) {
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
    if (!components) return fail(LoadSaveRefusal{request.path});
    request.components = std::move(*components);

    size_t start = 0;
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
        if (!rename->second.empty() && rename->second[0] == '/') return fail(LoadSaveRefusal{request.path});
        auto renameComponents = componentsOf(rename->second);
        if (!renameComponents) return fail(LoadSaveRefusal{request.path});
        request.renameComponents = std::move(*renameComponents);
    }
    return request;
}

LoadSaveURLHandler::LoadSaveURLHandler(std::optional<std::filesystem::path> picturesDirectory, std::string bundleName)
    : m_picturesDirectory(std::move(picturesDirectory)), m_bundleName(std::move(bundleName)) {}

std::optional<std::filesystem::path> LoadSaveURLHandler::baseFolderURL() const {
    return loadSaveFolder(m_picturesDirectory, m_bundleName);
}

void LoadSaveURLHandler::handle(const std::string& url, const std::string& method,
                                const std::optional<RequestBody>& body,
                                std::shared_ptr<ResponseHandler> responseHandler) {
    auto parsed = parseLoadSaveRequest(url);
    if (!parsed) {
        responseHandler->respond(answer(400, parsed.error().body));
        return;
    }
    LoadSaveRequest request = std::move(parsed).value();
    // The folder itself is never the target of an operation: removing, replacing or moving it
    // would take every project with it (and with an empty bundle name the whole Pictures folder).
    // Listing its files is what the page reads it for.
    const bool listing = method == "GET" && request.endsWithSlash;
    const bool renaming = method == "POST" && request.parameters.count("rename");
    if ((request.components.empty() && !listing) || (renaming && request.renameComponents.empty())) {
        responseHandler->respond(answer(400, request.path));
        return;
    }
    enum class Operation { check, list, load, move, save, remove };
    Operation operation;
    if (method == "HEAD") {
        operation = Operation::check;
    } else if (method == "GET") {
        operation = listing ? Operation::list : Operation::load;
    } else if (method == "POST") {
        operation = renaming ? Operation::move : Operation::save;
    } else if (method == "DELETE") {
        operation = Operation::remove;
    } else {
        responseHandler->respond(answer(404, "Not implemented"));
        return;
    }

    // The tasks hold nothing of the module: it may go while they wait.
    m_queue.async([operation, folder = baseFolderURL(), request = std::move(request), body,
                   responseHandler = std::move(responseHandler)] {
        switch (operation) {
            case Operation::check: return responseHandler->respond(checkFile(folder, request));
            case Operation::list: return responseHandler->respond(listDirectory(folder, request));
            case Operation::load: return responseHandler->respond(loadFile(folder, request));
            case Operation::move: return responseHandler->respond(moveFile(folder, request, request.renameComponents));
            case Operation::save: return responseHandler->respond(saveFile(folder, request, body));
            case Operation::remove: return responseHandler->respond(deleteFile(folder, request));
        }
    });
}

}  // namespace pp
