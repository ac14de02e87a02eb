#include "core/file/FileWebObject.h"

#include "base/Bundle.h"
#include "base/FileMove.h"
#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/Text.h"
#include "core/bridge/LocalURL.h"
#include "core/proxy/AjaxProxy.h"
#include "core/storage/LocalStorageController.h"
#include "core/storage/MultiLevelFileStorage.h"
#include "core/storage/StorageEnvironment.h"
#include "core/transfer/FileTransfer.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>

namespace pp {

namespace fs = std::filesystem;

namespace {

struct WriteTextRequest {
    std::string text;
    std::string path;
    bool isProtected = false;
};
void from_json(const nlohmann::json& json, WriteTextRequest& value) {
    json.at("text").get_to(value.text);
    json.at("path").get_to(value.path);
    json.at("protected").get_to(value.isProtected);
}

struct DownloadFileRequest {
    std::string url;
    std::string path;
    bool isProtected = false;
};
void from_json(const nlohmann::json& json, DownloadFileRequest& value) {
    json.at("url").get_to(value.url);
    json.at("path").get_to(value.path);
    json.at("protected").get_to(value.isProtected);
}

struct UploadFileRequest {
    std::string url;
    std::string path;
    std::map<std::string, std::string> parameters;
};
void from_json(const nlohmann::json& json, UploadFileRequest& value) {
    json.at("url").get_to(value.url);
    json.at("path").get_to(value.path);
    json.at("parameters").get_to(value.parameters);
}

struct CancelTransferRequest {
    std::string url;
};
void from_json(const nlohmann::json& json, CancelTransferRequest& value) {
    json.at("url").get_to(value.url);
}

struct FileSelectionRequest {
    std::vector<std::string> types;
    bool multiple = false;
};
void from_json(const nlohmann::json& json, FileSelectionRequest& value) {
    json.at("types").get_to(value.types);
    json.at("multiple").get_to(value.multiple);
}

Protection protection(bool isProtected) {
    return isProtected ? Protection::isProtected : Protection::unprotected;
}

// The page's text when it is an absolute URL with a scheme, as transfers need. The text itself is
// what is sent and what cancellations are matched against: writing the parsed address back out
// would decode its escapes ("%2B", "%26", ...) and break pre-signed addresses.
std::optional<std::string> validatedURL(const std::string& text) {
    GErrorHolder error;
    const GUriPtr uri = parseUri(text.c_str(), G_URI_FLAGS_ENCODED, error.out());
    if (!uri) return std::nullopt;
    return text;
}

// Answers a storage failure: a storage error is answered with its raw value and then also
// raised to the dispatcher; any other failure only reaches the dispatcher.
HandlerResult storageFailure(const WebRequest& request, const StorageError& error) {
    if (error.kind == StorageError::Kind::storage) request.reject(error.code);
    return fail(BridgeFailure{error.text()});
}

HandlerResult storageFailure(const WebRequest& request, FileStorageError error) {
    return storageFailure(request, StorageError::storage(error));
}

// Text in UTF-8 when the bytes are UTF-8 (a byte order mark is dropped), else read as Latin-1,
// which every byte sequence is.
std::string decodedText(const std::string& bytes) {
    if (isValidUtf8(bytes)) return bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? bytes.substr(3) : bytes;
    gsize written = 0;
    GCharPtr converted(
        g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", "ISO-8859-1", nullptr, &written, nullptr));
    return converted ? std::string(converted.get(), written) : std::string();
}

nlohmann::json fileSelection(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    int64_t lastModified = 0;
    GStatBuf status;
    if (g_stat(path.c_str(), &status) == 0) {
        lastModified = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
    }
    const std::string name = path.filename().string();
    return {{"path", path.string()},
            {"name", name},
            {"size", error ? 0 : static_cast<int64_t>(size)},
            {"type", FileTransfer::mimeTypeForFileName(name)},
            {"lastModified", lastModified}};
}

}  // namespace

FileWebObject::FileWebObject(std::unique_ptr<MultiLevelFileStorage> fileStorage, FileTransfer& transfer,
                             FilePanel filePanel)
    : m_fileStorage(std::move(fileStorage)), m_transfer(transfer), m_filePanel(std::move(filePanel)) {
    auto bind = [this](HandlerResult (FileWebObject::*function)(const WebRequest&)) -> WebFunction {
        return [this, function](const WebRequest& request) { return (this->*function)(request); };
    };
    m_functions = {
        {"uri", bind(&FileWebObject::uri)},
        {"listFiles", [this](const WebRequest& request) { return listNames(request, false); }},
        {"listDirs", [this](const WebRequest& request) { return listNames(request, true); }},
        {"isFile", [this](const WebRequest& request) { return itemExists(request, false); }},
        {"isDir", [this](const WebRequest& request) { return itemExists(request, true); }},
        {"remove", bind(&FileWebObject::remove)},
        {"readText", bind(&FileWebObject::readText)},
        {"writeText", bind(&FileWebObject::writeText)},
        {"downloadFile", bind(&FileWebObject::downloadFile)},
        {"uploadFile", bind(&FileWebObject::uploadFile)},
        {"cancelTransfer", bind(&FileWebObject::cancelTransfer)},
        {"getLocalBaseURL", bind(&FileWebObject::getLocalBaseURL)},
        {"readBinary", bind(&FileWebObject::readBinary)},
        {"openFilePanel", bind(&FileWebObject::openFilePanel)},
    };
}

FileWebObject::~FileWebObject() = default;

Result<std::shared_ptr<FileWebObject>, std::string> FileWebObject::create(const StorageEnvironment& environment,
                                                                          FileTransfer& transfer, FilePanel filePanel) {
    auto storage = MultiLevelFileStorage::create(environment);
    if (!storage) return fail(storage.error());
    return std::make_shared<FileWebObject>(std::move(storage).value(), transfer, std::move(filePanel));
}

HandlerResult FileWebObject::uri(const WebRequest& request) {
    PP_DECODE_OR_RETURN(path, std::string, request);
    auto located = m_fileStorage->locateItem(path);
    if (!located) return storageFailure(request, located.error());
    request.fulfill(located.value().url.absoluteString());
    return {};
}

HandlerResult FileWebObject::listNames(const WebRequest& request, bool directories) {
    PP_DECODE_OR_RETURN(path, std::string, request);
    std::set<std::string> names;
    for (const auto& storage : m_fileStorage->storageProviders()) {
        for (auto& name : directories ? storage->directoryNames(path) : storage->fileNames(path)) {
            names.insert(std::move(name));
        }
    }
    request.fulfill(std::vector<std::string>(names.begin(), names.end()));
    return {};
}

HandlerResult FileWebObject::itemExists(const WebRequest& request, bool directory) {
    PP_DECODE_OR_RETURN(path, std::string, request);
    for (const auto& storage : m_fileStorage->storageProviders()) {
        if (!storage->urlForItem(path)) continue;
        request.fulfill(directory ? storage->directoryExists(path) : storage->fileExists(path));
        return {};
    }
    return storageFailure(request, FileStorageError::fileNotFound);
}

HandlerResult FileWebObject::remove(const WebRequest& request) {
    PP_DECODE_OR_RETURN(path, std::string, request);
    auto removed = m_fileStorage->removeItem(path);
    if (!removed) return storageFailure(request, removed.error());
    request.fulfill(true);
    return {};
}

HandlerResult FileWebObject::readText(const WebRequest& request) {
    PP_DECODE_OR_RETURN(path, std::string, request);
    auto located = m_fileStorage->locateItem(path);
    if (!located) return storageFailure(request, located.error());
    const auto& [url, storage] = located.value();
    std::optional<std::string> bytes;
    if (url.kind == StorageURL::Kind::file) {
        bytes = readFile(url.file);
    } else {
        ServerResponse response = storage->response(url);
        if (response.status == 200) bytes = response.file ? readFile(*response.file) : std::move(response.body);
    }
    if (!bytes) return fail(BridgeFailure{"cannot read the text of " + path});
    request.fulfill(decodedText(*bytes));
    return {};
}

HandlerResult FileWebObject::writeText(const WebRequest& request) {
    PP_DECODE_OR_RETURN(argument, WriteTextRequest, request);
    auto written =
        m_fileStorage->createFile(std::string_view(argument.text), argument.path, protection(argument.isProtected));
    if (!written) return storageFailure(request, written.error());
    request.fulfill(true);
    return {};
}

HandlerResult FileWebObject::downloadFile(const WebRequest& request) {
    PP_DECODE_OR_RETURN(argument, DownloadFileRequest, request);
    auto url = validatedURL(argument.url);
    if (!url) {
        request.reject(GeneralError::inputInvalid);
        return {};
    }
    GCharPtr uuid(g_uuid_string_random());
    // The private temporary directory: the shared one may be another file system, and other
    // users can see into it.
    const fs::path target = m_transfer.temporaryDirectory() / uuid.get();
    std::weak_ptr<MultiLevelFileStorage> weakStorage = m_fileStorage;
    auto store = [weakStorage, target, argument]() -> Result<void, std::string> {
        auto storage = weakStorage.lock();
        if (!storage) return fail(std::string("the file storage is gone"));
        std::error_code error;
        const auto status = fs::symlink_status(target, error);
        if (fs::is_directory(status)) {
            auto created = storage->createDirectory(argument.path, protection(argument.isProtected));
            if (!created) return fail(created.error().text());
            auto located = storage->locateItem(argument.path);
            if (!located) return fail(describe(located.error()));
            const StorageURL& destination = located.value().url;
            if (destination.kind != StorageURL::Kind::file || !located.value().storage->canModifyFiles()) {
                return fail("the folder is not in a writable storage: " + argument.path);
            }
            fs::remove_all(destination.file, error);
            if (error) return fail(error.message());
            if (auto moved = moveItem(target, destination.file); !moved) return fail(moved.error());
        } else if (fs::is_regular_file(status)) {
            auto created = storage->createFile(target, argument.path, protection(argument.isProtected));
            if (!created) return fail(created.error().text());
            fs::remove(target, error);
        } else {
            return fail(std::string("nothing arrived"));
        }
        return {};
    };
    m_transfer.download(
        *url, target, {}, [request](double progress) { request.handleAdditional(progress); },
        [request, target, store](std::optional<GeneralError> error) {
            if (error) {
                request.reject(*error);
                return;
            }
            std::error_code ignored;
            if (!fs::exists(fs::symlink_status(target, ignored))) {
                request.reject(GeneralError::io);
                return;
            }
            if (auto stored = store(); !stored) {
                log::error("Unknown error when downloading file: {}", stored.error());
                request.reject(GeneralError::io);
                return;
            }
            request.fulfill(true);
        });
    request.fulfill(true);
    return {};
}

HandlerResult FileWebObject::uploadFile(const WebRequest& request) {
    PP_DECODE_OR_RETURN(argument, UploadFileRequest, request);
    const std::string prefix = localServerBase() + "/_file";
    std::string localPath = argument.path;
    bool wasLocalURL = false;
    for (auto found = localPath.find(prefix); found != std::string::npos; found = localPath.find(prefix)) {
        localPath.erase(found, prefix.size());
        wasLocalURL = true;
    }
    if (wasLocalURL) {
        // A local URL carries its path percent-escaped.
        GCharPtr unescaped(g_uri_unescape_string(localPath.c_str(), nullptr));
        if (unescaped) localPath = unescaped.get();
    }
    if (localPath.empty()) {
        request.reject(GeneralError::fileNotFound);
        return {};
    }
    auto url = validatedURL(argument.url);
    if (!url) {
        request.reject(GeneralError::inputInvalid);
        return {};
    }
    if (url->find(std::string(kProxyComponent) + "/") != std::string::npos) {
        auto remote = remoteURL(*url);
        if (!remote) {
            request.reject(GeneralError::inputInvalid);
            return {};
        }
        url = remote;
    }

    std::weak_ptr<Uploads> weakUploads = m_uploads;
    auto entry = std::make_shared<std::shared_ptr<TransferRequest>>();
    auto finished = std::make_shared<bool>(false);
    auto progress = [request](double sent, double total) {
        request.handleAdditional(nlohmann::json{{"bytes_uploaded", sent}, {"total_bytes", total}});
    };
    auto completion = [request, weakUploads, entry, finished](std::optional<GeneralError> error) {
        *finished = true;
        if (auto uploads = weakUploads.lock()) {
            std::erase_if(uploads->running, [&](const RunningUpload& upload) { return upload.request == *entry; });
        }
        if (error) {
            request.reject(*error);
        } else {
            request.fulfill(true);
        }
    };
    const HeaderFields parameters(argument.parameters.begin(), argument.parameters.end());
    auto checksum = parameters.find("checksum");
    const bool raw = checksum != parameters.end() && checksum->second != "NOCHECK";
    // Completions arrive on the main queue after this handler returned, except the raw upload's
    // early failure; an upload is listed only while it can still be cancelled.
    *entry = raw ? m_transfer.putFile(localPath, *url, parameters, progress, completion)
                 : m_transfer.uploadFile(localPath, *url, parameters, progress, completion);
    if (!*finished) m_uploads->running.push_back({argument.url, *url, *entry});
    return {};
}

HandlerResult FileWebObject::cancelTransfer(const WebRequest& request) {
    PP_DECODE_OR_RETURN(argument, CancelTransferRequest, request);
    if (!validatedURL(argument.url)) {
        request.reject(GeneralError::inputInvalid);
        return {};
    }
    for (const auto& upload : m_uploads->running) {
        const bool matches = upload.pageURL == argument.url || upload.url == argument.url;
        if (!matches || upload.request->isCancelled()) continue;
        upload.request->cancel();
        request.fulfill(true);
    }
    return {};
}

HandlerResult FileWebObject::getLocalBaseURL(const WebRequest& request) {
    request.fulfill(LocalStorageController::dataURL());
    return {};
}

HandlerResult FileWebObject::readBinary(const WebRequest& request) {
    PP_DECODE_OR_RETURN(path, std::string, request);
    std::error_code error;
    auto bytes = fs::is_directory(path, error) ? std::nullopt : readFile(path);
    if (!bytes) {
        log::error("Error reading binary file: cannot read {}", path);
        request.reject(GeneralError::io);
        return {};
    }
    request.fulfill(base64Encode(*bytes));
    return {};
}

HandlerResult FileWebObject::openFilePanel(const WebRequest& request) {
    PP_DECODE_OR_RETURN(argument, FileSelectionRequest, request);
    if (!m_filePanel) {
        request.reject(0);
        return {};
    }
    m_filePanel(argument.types, argument.multiple, [request](std::vector<fs::path> chosen) {
        if (chosen.empty()) {
            request.reject(0);
            return;
        }
        nlohmann::json selections = nlohmann::json::array();
        for (const auto& path : chosen) selections.push_back(fileSelection(path));
        request.fulfill(selections);
    });
    return {};
}

}  // namespace pp
