/*
 * Implements the "file" web object: the constructor binds each bridge name to a handler, and each
 * handler answers the page through its Responder. Storage requests go through the layered
 * MultiLevelFileStorage, while local files are read only through openReadable, which lets a file
 * through when the open panel's completion added it to the shared m_pickedFiles set or when the
 * readable policy allows its real path. A download lands in the transfer's private temporary
 * directory and is then moved into storage by a closure that holds the storage weakly. An upload
 * is kept in m_uploads until its completion removes it, so cancelTransfer can find it by either of
 * its addresses.
 */
#include "core/file/FileWebObject.h"

#include "base/FileMove.h"
#include "base/FileRead.h"
#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/Text.h"
#include "base/Try.h"
#include "core/bridge/FunctionBinder.h"
#include "core/common/LocalURL.h"
#include "core/proxy/AjaxProxy.h"
#include "core/storage/LocalStorageController.h"
#include "core/storage/MultiLevelFileStorage.h"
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

// Turns the page's "protected" flag into the storage's Protection value.
Protection protection(bool isProtected) {
    return isProtected ? Protection::isProtected : Protection::unprotected;
}

// The page's text when it is an absolute URL with a scheme, as transfers need. The text itself is
// what is sent and what cancellations are matched against: writing the parsed address back out
// would decode its escapes ("%2B", "%26", ...) and break pre-signed addresses.
std::optional<std::string> validatedURL(const std::string& text) {
    GErrorHolder error;
    // The parse is used only as a check and the parsed URI is dropped. G_URI_FLAGS_ENCODED keeps
    // the escapes as they were given, and a text that fails to parse yields none.
    const GUriPtr uri = parseUri(text.c_str(), G_URI_FLAGS_ENCODED, error.out());
    if (!uri) return std::nullopt;
    return text;
}

// Answers a storage failure: a storage error is answered with its raw value and then also
// raised to the dispatcher; any other failure only reaches the dispatcher.
HandlerResult storageFailure(const Responder& responder, const StorageError& error) {
    // Only the storage kind reaches the page as a rejection with its code; any other kind leaves
    // the page's answer to the dispatcher's failure.
    if (error.kind == StorageError::Kind::storage) responder.reject(error.code);
    return fail(BridgeFailure{error.text()});
}

// Wraps a bare FileStorageError as the storage kind, so the page is always rejected with its code.
HandlerResult storageFailure(const Responder& responder, FileStorageError error) {
    return storageFailure(responder, StorageError::storage(error));
}

// Text in UTF-8 when the bytes are UTF-8 (a byte order mark is dropped), else read as Latin-1,
// which every byte sequence is.
std::string decodedText(const std::string& bytes) {
    // rfind at position 0 tests only the start of the text, so a byte order mark further in is
    // kept.
    if (isValidUtf8(bytes)) return bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? bytes.substr(3) : bytes;
    // Latin-1 maps every byte to a character, so this conversion depends only on g_convert
    // succeeding. `written` gives the length of the output, and a null result yields an empty
    // string.
    gsize written = 0;
    GCharPtr converted(
        g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", "ISO-8859-1", nullptr, &written, nullptr));
    return converted ? std::string(converted.get(), written) : std::string();
}

nlohmann::json fileSelection(const fs::path& path) {
    std::error_code error;
    // When the size cannot be read, `error` is set and "size" reports 0.
    const auto size = fs::file_size(path, error);
    int64_t lastModified = 0;
    GStatBuf status;
    // The modification time is given in milliseconds: 12 s and 345678901 ns give 12000 + 345 =
    // 12345. When g_stat fails it stays 0.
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

// json.at throws when a key is missing, so every listed key is required; get_to throws when a
// value has the wrong type.
void from_json(const nlohmann::json& json, WriteTextRequest& value) {
    json.at("text").get_to(value.text);
    json.at("path").get_to(value.path);
    json.at("protected").get_to(value.isProtected);
}

void from_json(const nlohmann::json& json, DownloadFileRequest& value) {
    json.at("url").get_to(value.url);
    json.at("path").get_to(value.path);
    json.at("protected").get_to(value.isProtected);
}

void from_json(const nlohmann::json& json, UploadFileRequest& value) {
    json.at("url").get_to(value.url);
    json.at("path").get_to(value.path);
    json.at("parameters").get_to(value.parameters);
}

void from_json(const nlohmann::json& json, CancelTransferRequest& value) {
    json.at("url").get_to(value.url);
}

void from_json(const nlohmann::json& json, FileSelectionRequest& value) {
    json.at("types").get_to(value.types);
    json.at("multiple").get_to(value.multiple);
}

FileWebObject::FileWebObject(std::shared_ptr<MultiLevelFileStorage> fileStorage, FileTransfer& transfer,
                             FilePanel filePanel, ReadablePolicy readable)
    : m_fileStorage(std::move(fileStorage)),
      m_transfer(transfer),
      m_filePanel(std::move(filePanel)),
      m_readable(std::move(readable)) {
    // Each name maps to one handler. The four list and test names share two handlers and differ
    // only in the directory flag.
    FunctionBinder(*this, m_functions)
        .bind("uri", &FileWebObject::uri)
        .bind("listFiles",
              [this](std::string path, const Responder& responder) { return listNames(path, responder, false); })
        .bind("listDirs",
              [this](std::string path, const Responder& responder) { return listNames(path, responder, true); })
        .bind("isFile",
              [this](std::string path, const Responder& responder) { return itemExists(path, responder, false); })
        .bind("isDir",
              [this](std::string path, const Responder& responder) { return itemExists(path, responder, true); })
        .bind("remove", &FileWebObject::remove)
        .bind("readText", &FileWebObject::readText)
        .bind("writeText", &FileWebObject::writeText)
        .bind("downloadFile", &FileWebObject::downloadFile)
        .bind("uploadFile", &FileWebObject::uploadFile)
        .bind("cancelTransfer", &FileWebObject::cancelTransfer)
        .bind("getLocalBaseURL", &FileWebObject::getLocalBaseURL)
        .bind("readBinary", &FileWebObject::readBinary)
        .bind("openFilePanel", &FileWebObject::openFilePanel);
}

FileWebObject::~FileWebObject() = default;

std::optional<CheckedFile> FileWebObject::openReadable(const std::string& path) const {
    // Opened first and judged by where the descriptor really points: links, ".." and a folder
    // swapped meanwhile all end in the real path that is checked.
    auto file = openCheckedFile(path);
    if (!file) return std::nullopt;
    // With no policy set, only the files picked in the open panel pass; a picked file passes
    // whatever the policy says.
    if (m_pickedFiles->contains(file->realPath) || (m_readable && m_readable(file->realPath))) return file;
    log::warning("The page asked for a file it may not read: {}", file->realPath.string());
    return std::nullopt;
}

HandlerResult FileWebObject::uri(std::string path, const Responder& responder) {
    // The located URL's absolute text is the answer; a storage that cannot locate the path rejects
    // with its error code.
    auto located = m_fileStorage->locateItem(path);
    if (!located) return storageFailure(responder, located.error());
    responder.fulfill(located.value().url.absoluteString());
    return {};
}

HandlerResult FileWebObject::listNames(std::string path, const Responder& responder, bool directories) {
    // The std::set merges the names of every provider, drops duplicates and sorts them, so a name
    // present in two layers is listed once.
    std::set<std::string> names;
    for (const auto& storage : m_fileStorage->storageProviders()) {
        for (auto& name : directories ? storage->directoryNames(path) : storage->fileNames(path)) {
            names.insert(std::move(name));
        }
    }
    responder.fulfill(std::vector<std::string>(names.begin(), names.end()));
    return {};
}

HandlerResult FileWebObject::itemExists(std::string path, const Responder& responder, bool directory) {
    // The first provider that maps the path to a URL decides the answer, even when that answer is
    // false. When no provider maps it, the page is rejected with fileNotFound.
    for (const auto& storage : m_fileStorage->storageProviders()) {
        if (!storage->urlForItem(path)) continue;
        responder.fulfill(directory ? storage->directoryExists(path) : storage->fileExists(path));
        return {};
    }
    return storageFailure(responder, FileStorageError::fileNotFound);
}

HandlerResult FileWebObject::remove(std::string path, const Responder& responder) {
    auto removed = m_fileStorage->removeItem(path);
    if (!removed) return storageFailure(responder, removed.error());
    responder.fulfill(true);
    return {};
}

HandlerResult FileWebObject::readText(std::string path, const Responder& responder) {
    auto located = m_fileStorage->locateItem(path);
    if (!located) return storageFailure(responder, located.error());
    const auto& [url, storage] = located.value();
    // The storage's own answer: it refuses what leads out of its folder, as "_data" does.
    std::optional<std::string> bytes;
    // Only status 200 counts. The bytes come from the opened descriptor, then the file path, then
    // the in-memory body, in that order. Any other status or a failed read ends in a dispatcher
    // failure with no rejection.
    ServerResponse response = storage->response(url);
    if (response.status == 200) {
        bytes = response.openedFile ? readAll(response.openedFile->get())
                : response.file     ? readFile(*response.file)
                                    : std::move(response.body);
    }
    if (!bytes) return fail(BridgeFailure{"cannot read the text of " + path});
    responder.fulfill(decodedText(*bytes));
    return {};
}

HandlerResult FileWebObject::writeText(WriteTextRequest argument, const Responder& responder) {
    auto written =
        m_fileStorage->createFile(std::string_view(argument.text), argument.path, protection(argument.isProtected));
    if (!written) return storageFailure(responder, written.error());
    responder.fulfill(true);
    return {};
}

HandlerResult FileWebObject::downloadFile(DownloadFileRequest argument, const Responder& responder) {
    // An unparseable URL is rejected with inputInvalid, yet the handler still reports success to
    // the dispatcher.
    auto url = validatedURL(argument.url);
    if (!url) {
        responder.reject(GeneralError::inputInvalid);
        return {};
    }
    // A random UUID names the target, so downloads running at the same time never share a
    // temporary path.
    GCharPtr uuid(g_uuid_string_random());
    // The private temporary directory: the shared one may be another file system, and other
    // users can see into it.
    const fs::path target = m_transfer.temporaryDirectory() / uuid.get();
    // Holding the storage weakly keeps a pending download from extending its life; if the storage
    // is gone, the store step fails with text.
    std::weak_ptr<MultiLevelFileStorage> weakStorage = m_fileStorage;
    auto store = [weakStorage, target, argument]() -> Result<void, std::string> {
        auto storage = weakStorage.lock();
        if (!storage) return fail(std::string("the file storage is gone"));
        auto errorText = [](const StorageError& failure) { return failure.text(); };
        std::error_code error;
        // symlink_status does not follow links, so a link at the target matches neither branch and
        // ends as "nothing arrived".
        const auto status = fs::symlink_status(target, error);
        // A downloaded folder replaces the storage folder: it is created there, located, required
        // to be a plain file location in a modifiable storage, emptied with remove_all, and then
        // the temporary folder is moved into its place.
        if (fs::is_directory(status)) {
            PP_TRY_MAP(storage->createDirectory(argument.path, protection(argument.isProtected)), errorText);
            const auto located = PP_TRY_MAP(storage->locateItem(argument.path), describe);
            const StorageURL& destination = located.url;
            if (destination.kind != StorageURL::Kind::file || !located.storage->canModifyFiles()) {
                return fail("the folder is not in a writable storage: " + argument.path);
            }
            fs::remove_all(destination.file, error);
            if (error) return fail(error.message());
            PP_TRY(moveItem(target, destination.file));
        } else if (fs::is_regular_file(status)) {
            // A single file is copied into storage by createFile, and then the temporary copy is
            // deleted; an error from that deletion is ignored.
            PP_TRY_MAP(storage->createFile(target, argument.path, protection(argument.isProtected)), errorText);
            fs::remove(target, error);
        } else {
            return fail(std::string("nothing arrived"));
        }
        return {};
    };
    m_transfer.download(
        *url, target, {}, [responder](double progress) { responder.notify(progress); },
        [responder, target, store](std::optional<GeneralError> error) {
            // Transfer errors pass to the page unchanged. A missing target, or a failed store
            // step, is answered with io, and the store step's text goes only to the log.
            if (error) {
                responder.reject(*error);
                return;
            }
            std::error_code ignored;
            if (!fs::exists(fs::symlink_status(target, ignored))) {
                responder.reject(GeneralError::io);
                return;
            }
            if (auto stored = store(); !stored) {
                log::error("Unknown error when downloading file: {}", stored.error());
                responder.reject(GeneralError::io);
                return;
            }
            responder.fulfill(true);
        });
    responder.fulfill(true);
    return {};
}

HandlerResult FileWebObject::uploadFile(UploadFileRequest argument, const Responder& responder) {
    // Every occurrence of the server's "/_file" prefix is cut, searching from the start each time.
    // "<base>/_file/home/u/a%20b.jpg" becomes "/home/u/a%20b.jpg", and after unescaping "/home/u/a
    // b.jpg".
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
        // g_uri_unescape_string returns null for an invalid escape; the path then stays as it was
        // escaped.
        if (unescaped) localPath = unescaped.get();
    }
    if (localPath.empty()) {
        responder.reject(GeneralError::fileNotFound);
        return {};
    }
    auto readable = openReadable(localPath);
    if (!readable) {
        responder.reject(GeneralError::fileNotFound);
        return {};
    }
    // From here the upload works on the checked real path, not on the text the page gave.
    localPath = readable->realPath.string();
    auto url = validatedURL(argument.url);
    if (!url) {
        responder.reject(GeneralError::inputInvalid);
        return {};
    }
    // An address of the AJAX proxy is sent to its remote address instead. The page's own text is
    // still kept as pageURL, so a cancellation may name either address.
    if (url->find(std::string(kProxyComponent) + "/") != std::string::npos) {
        auto remote = remoteURL(*url);
        if (!remote) {
            responder.reject(GeneralError::inputInvalid);
            return {};
        }
        url = remote;
    }

    std::weak_ptr<Uploads> weakUploads = m_uploads;
    // `entry` is filled only after putFile or uploadFile returns, so the completion reaches its
    // request through this shared slot. `finished` records a completion that already ran, so that
    // request is never added to the list.
    auto entry = std::make_shared<std::shared_ptr<TransferRequest>>();
    auto finished = std::make_shared<bool>(false);
    auto progress = [responder](double sent, double total) {
        responder.notify(nlohmann::json{{"bytes_uploaded", sent}, {"total_bytes", total}});
    };
    auto completion = [responder, weakUploads, entry, finished](std::optional<GeneralError> error) {
        *finished = true;
        if (auto uploads = weakUploads.lock()) {
            std::erase_if(uploads->running, [&](const RunningUpload& upload) { return upload.request == *entry; });
        }
        if (error) {
            responder.reject(*error);
        } else {
            responder.fulfill(true);
        }
    };
    const HeaderFields parameters(argument.parameters.begin(), argument.parameters.end());
    auto checksum = parameters.find("checksum");
    // A "checksum" parameter other than "NOCHECK" selects putFile. With no checksum, or with
    // "NOCHECK", uploadFile is used.
    const bool raw = checksum != parameters.end() && checksum->second != "NOCHECK";
    // Completions arrive on the main queue after this handler returned, except the raw upload's
    // early failure; an upload is listed only while it can still be cancelled.
    *entry = raw ? m_transfer.putFile(localPath, *url, parameters, progress, completion)
                 : m_transfer.uploadFile(localPath, *url, parameters, progress, completion);
    if (!*finished) m_uploads->running.push_back({argument.url, *url, *entry});
    return {};
}

HandlerResult FileWebObject::cancelTransfer(CancelTransferRequest argument, const Responder& responder) {
    if (!validatedURL(argument.url)) {
        responder.reject(GeneralError::inputInvalid);
        return {};
    }
    // Each running upload whose page address or sent address matches, and that is not already
    // cancelled, is cancelled.
    for (const auto& upload : m_uploads->running) {
        const bool matches = upload.pageURL == argument.url || upload.url == argument.url;
        if (!matches || upload.request->isCancelled()) continue;
        upload.request->cancel();
        responder.fulfill(true);
    }
    return {};
}

HandlerResult FileWebObject::getLocalBaseURL(const Responder& responder) {
    // The answer is the storage controller's static data URL and does not depend on this object's
    // state.
    responder.fulfill(LocalStorageController::dataURL());
    return {};
}

HandlerResult FileWebObject::readBinary(std::string path, const Responder& responder) {
    auto file = openReadable(path);
    // The bytes come from the descriptor that was checked, not from opening the path a second
    // time. A refused or unreadable file is logged and rejected with io.
    auto bytes = file ? readAll(file->descriptor.get()) : std::nullopt;
    if (!bytes) {
        log::error("Error reading binary file: cannot read {}", path);
        responder.reject(GeneralError::io);
        return {};
    }
    responder.fulfill(base64Encode(*bytes));
    return {};
}

HandlerResult FileWebObject::openFilePanel(FileSelectionRequest argument, const Responder& responder) {
    if (!m_filePanel) {
        // Without a panel, the page is rejected at once with 0, the same answer as a cancelled
        // panel.
        responder.reject(0);
        return {};
    }
    // The completion holds its own pointer to the picked set. A chosen path that cannot be
    // canonicalised is not made readable, but it is still reported in the selections, which keep
    // the panel's order.
    m_filePanel(argument.types, argument.multiple, [responder, picked = m_pickedFiles](std::vector<fs::path> chosen) {
        if (chosen.empty()) {
            responder.reject(0);
            return;
        }
        // What the user chose may be read and uploaded by the page for the rest of this run.
        for (const auto& path : chosen) {
            std::error_code error;
            auto real = fs::canonical(path, error);
            if (!error) picked->insert(std::move(real));
        }
        nlohmann::json selections = nlohmann::json::array();
        for (const auto& path : chosen) selections.push_back(fileSelection(path));
        responder.fulfill(selections);
    });
    return {};
}

}  // namespace pp
