#pragma once

// The web object "file": the page's private files through the layered storage (listing, tests,
// reading and writing text, removal, located URLs), downloads into that storage, uploads of local
// files with progress and their cancellation, reading a local file as Base64, the open panel and
// the local server's data URL.
//
// Threads: main thread only (handlers, and the transfer answers, which arrive on the main queue).

#include "base/FileDescriptor.h"
#include "core/bridge/WebObject.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pp {

struct WriteTextRequest {
    std::string text;
    std::string path;
    bool isProtected = false;
};
void from_json(const nlohmann::json& json, WriteTextRequest& value);

struct DownloadFileRequest {
    std::string url;
    std::string path;
    bool isProtected = false;
};
void from_json(const nlohmann::json& json, DownloadFileRequest& value);

struct UploadFileRequest {
    std::string url;
    std::string path;
    std::map<std::string, std::string> parameters;
};
void from_json(const nlohmann::json& json, UploadFileRequest& value);

struct CancelTransferRequest {
    std::string url;
};
void from_json(const nlohmann::json& json, CancelTransferRequest& value);

struct FileSelectionRequest {
    std::vector<std::string> types;
    bool multiple = false;
};
void from_json(const nlohmann::json& json, FileSelectionRequest& value);

class FileTransfer;
class MultiLevelFileStorage;
class TransferRequest;

class FileWebObject final : public WebObject {
public:
    // Shows an open panel and calls back once with the chosen files in the panel's order, or
    // with none when the user cancelled. The arguments are the allowed types (extensions) and
    // whether several files may be chosen.
    using FilePanel = std::function<void(const std::vector<std::string>& types, bool multiple,
                                         std::function<void(std::vector<std::filesystem::path>)> completion)>;

    // Which local files the page may read or upload by their path ("readBinary", "uploadFile"):
    // asked with the real path of the opened file. The files the user chose in the open panel
    // during this run are readable besides; nothing else is.
    using ReadablePolicy = std::function<bool(const std::filesystem::path& realPath)>;

    // `fileStorage`: the layered storage, in the running container the one the "_data" route serves.
    FileWebObject(std::shared_ptr<MultiLevelFileStorage> fileStorage, FileTransfer& transfer, FilePanel filePanel,
                  ReadablePolicy readable = {});
    ~FileWebObject() override;

    std::string name() const override { return "file"; }
    const FunctionTable& functions() const override { return m_functions; }

private:
    struct RunningUpload {
        // The address as the page gave it, and the one it was sent to (they differ for an
        // address of the AJAX proxy); a cancellation may name either.
        std::string pageURL;
        std::string url;
        std::shared_ptr<TransferRequest> request;
    };
    struct Uploads {
        std::vector<RunningUpload> running;
    };

    HandlerResult uri(std::string path, const Responder& responder);
    HandlerResult listNames(std::string path, const Responder& responder, bool directories);
    HandlerResult itemExists(std::string path, const Responder& responder, bool directory);
    HandlerResult remove(std::string path, const Responder& responder);
    HandlerResult readText(std::string path, const Responder& responder);
    HandlerResult writeText(WriteTextRequest argument, const Responder& responder);
    HandlerResult downloadFile(DownloadFileRequest argument, const Responder& responder);
    HandlerResult uploadFile(UploadFileRequest argument, const Responder& responder);
    HandlerResult cancelTransfer(CancelTransferRequest argument, const Responder& responder);
    HandlerResult getLocalBaseURL(const Responder& responder);
    HandlerResult readBinary(std::string path, const Responder& responder);
    HandlerResult openFilePanel(FileSelectionRequest argument, const Responder& responder);

    // The real path of `path` opened for reading when the page may read it; none (and a log line)
    // otherwise.
    std::optional<CheckedFile> openReadable(const std::string& path) const;

    std::shared_ptr<MultiLevelFileStorage> m_fileStorage;
    // The files chosen in the open panel during this run, by real path.
    std::shared_ptr<std::set<std::filesystem::path>> m_pickedFiles =
        std::make_shared<std::set<std::filesystem::path>>();
    FileTransfer& m_transfer;
    FilePanel m_filePanel;
    ReadablePolicy m_readable;
    std::shared_ptr<Uploads> m_uploads = std::make_shared<Uploads>();
    FunctionTable m_functions;
};

}  // namespace pp
