/*
 * Converts numeric codes to FileStorageError values and names, builds an error's text, and renders
 * a StorageURL as a string. It also supplies the default locate and respond of
 * FileStorageProtocol, built from urlForItem, directoryExists and response.
 */
#include "core/storage/FileStorageError.h"

#include "base/GObjectPtr.h"
#include "base/Text.h"
#include "core/server/ResponseHandler.h"
#include "core/storage/FileStorageProtocol.h"

#include <glib.h>

namespace pp {

// Numbers outside the listed codes, including the gaps such as 2 to 4, answer none.
std::optional<FileStorageError> fileStorageErrorFromRawValue(int raw) {
    switch (raw) {
        case 0: return FileStorageError::noError;
        case 1: return FileStorageError::defaultError;
        case 5: return FileStorageError::unknownError;
        case 10: return FileStorageError::inputMissing;
        case 11: return FileStorageError::inputInvalid;
        case 20: return FileStorageError::versionMismatch;
        case 100: return FileStorageError::fileNotFound;
        case 101: return FileStorageError::fileExists;
        case 110: return FileStorageError::fileIO;
        default: return std::nullopt;
    }
}

std::string describe(FileStorageError error) {
    switch (error) {
        case FileStorageError::noError: return "noError";
        case FileStorageError::defaultError: return "defaultError";
        case FileStorageError::unknownError: return "unknownError";
        case FileStorageError::inputMissing: return "inputMissing";
        case FileStorageError::inputInvalid: return "inputInvalid";
        case FileStorageError::versionMismatch: return "versionMismatch";
        case FileStorageError::fileNotFound: return "fileNotFound";
        case FileStorageError::fileExists: return "fileExists";
        case FileStorageError::fileIO: return "fileIO";
    }
    // Reached only for values outside the listed enumerators.
    return "unknown";
}

std::string StorageError::text() const {
    // A storage error starts with its name and raw number, as in "fileNotFound (n)"; other kinds
    // start empty.
    std::string text = kind == Kind::storage ? describe(code) + " (" + std::to_string(rawValue(code)) + ")" : "";
    // The message follows after ": ", or stands alone when there is no prefix.
    if (!message.empty()) text += text.empty() ? message : ": " + message;
    return text;
}

std::string StorageURL::absoluteString() const {
    if (kind == Kind::file) {
        const GCharPtr uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
        return uri ? std::string(uri.get()) : "file://" + file.string();
    }
    // Key URLs have no scheme and are just their escaped key.
    return escapeUriPath(key);
}

std::optional<FileStorageProtocol::LocatedItem> FileStorageProtocol::locate(const std::string& path) const {
    auto url = urlForItem(path);
    if (!url) return std::nullopt;
    // Two separate calls, so the answers can disagree under concurrent writes; no response is
    // attached.
    return LocatedItem{std::move(*url), directoryExists(path)};
}

void FileStorageProtocol::respond(const StorageURL& url, ResponseHandler& handler) const {
    handler.respond(response(url));
}

}  // namespace pp
