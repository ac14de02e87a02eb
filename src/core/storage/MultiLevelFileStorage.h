#pragma once

// The layered lookup over four storages, asked in this order: protected file storage,
// unprotected file storage, updated bundle, application bundle. A file the page wrote shadows an
// updated file, which shadows the shipped one. Paths containing ".." are refused before any
// storage is asked.
//
// Threads: any thread; it holds no state of its own besides its storages (see theirs).

#include "core/storage/FileStorageProtocol.h"

#include <memory>
#include <string>
#include <vector>

namespace pp {

class HttpHeaders;
class StorageEnvironment;

// The response header that carries a lookup failure's FileStorageError raw value.
inline constexpr const char* kStorageErrorHeader = "X-Storage-Error";

class MultiLevelFileStorage {
public:
    struct Located {
        StorageURL url;
        std::shared_ptr<FileStorageProtocol> storage;
    };

    // Builds its own two file-system storages below the environment's "File Storage" folder and
    // shares the environment's two database storages.
    static Result<std::unique_ptr<MultiLevelFileStorage>, std::string> create(const StorageEnvironment& environment);

    MultiLevelFileStorage(std::shared_ptr<FileStorageProtocol> protectedStorage,
                          std::shared_ptr<FileStorageProtocol> unprotectedStorage,
                          std::shared_ptr<FileStorageProtocol> updatedBundle,
                          std::shared_ptr<FileStorageProtocol> applicationBundle);

    const std::vector<std::shared_ptr<FileStorageProtocol>>& storageProviders() const { return m_storageProviders; }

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

    std::vector<std::shared_ptr<FileStorageProtocol>> m_storageProviders;
};

// The HTTP status of a lookup failure.
int httpStatus(FileStorageError error);

}  // namespace pp
