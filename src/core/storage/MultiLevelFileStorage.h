#pragma once

// The layered lookup over an ordered list of storages: the first layer that has a path answers
// it. The application's layers (`create`) are the protected file storage, the unprotected file
// storage, the updated bundle and the application bundle, in this order: a file the page wrote
// shadows an updated file, which shadows the shipped one. Writes go to the first layer of the
// wanted protection that can modify files. Paths containing ".." are refused before any storage
// is asked.
//
// Threads: any thread; it holds no state of its own besides its storages (see theirs).

#include "core/storage/FileStorageProtocol.h"

#include <memory>
#include <string>
#include <vector>

namespace pp {

class HttpHeaders;
class StorageEnvironment;

// The layers of a lookup, the first asked first.
using StorageLayers = std::vector<std::shared_ptr<FileStorageProtocol>>;

// The response header that carries a lookup failure's FileStorageError raw value.
inline constexpr const char* kStorageErrorHeader = "X-Storage-Error";

class MultiLevelFileStorage {
public:
    struct Located {
        StorageURL url;
        std::shared_ptr<FileStorageProtocol> storage;
    };

    // The application's layers: its own two file-system storages below the environment's "File
    // Storage" folder, then the environment's two database storages. The container builds it
    // once; the "_data" route and the "file" web object share it.
    static Result<std::shared_ptr<MultiLevelFileStorage>, std::string> create(const StorageEnvironment& environment);

    explicit MultiLevelFileStorage(StorageLayers layers);

    const StorageLayers& storageProviders() const { return m_storageProviders; }

    Result<Located, FileStorageError> locateItem(const std::string& path) const;
    StorageResult createFile(std::string_view bytes, const std::string& path, Protection protection);
    StorageResult createFile(const std::filesystem::path& source, const std::string& path, Protection protection);
    StorageResult createDirectory(const std::string& path, Protection protection);
    StorageResult removeItem(const std::string& path);

    // The answer for a served path: the located file (a directory answers its own "index.json"),
    // or a failure with status 404 (fileNotFound) or 400 (inputInvalid) and the storage error's
    // raw value in the X-Storage-Error header. The handler's headers are not yet added.
    ServerResponse responseForContent(const std::string& path) const;
    // Answers through the handler; the request's headers are accepted and not used.
    void respondWithContent(const std::string& path, ResponseHandler& handler, const HttpHeaders& headers) const;

private:
    FileStorageProtocol* writableStorage(Protection protection) const;

    StorageLayers m_storageProviders;
};

// The HTTP status of a lookup failure.
int httpStatus(FileStorageError error);

}  // namespace pp
