/*
 * Resolves paths across the ordered layers. Every entry point first refuses a path containing ".."
 * and only then asks the layers. A lookup stops at the first layer that has the path, and a write
 * goes to one layer chosen by protection, while removal visits every modifiable layer that holds
 * the path. Serving uses each layer's one-look locate, sends a directory to its own index.json,
 * and turns a failure into an HTTP status plus the storage error's raw value in a header.
 */
#include "core/storage/MultiLevelFileStorage.h"

#include "base/Log.h"
#include "base/Try.h"
#include "core/server/ResponseHandler.h"
#include "core/storage/FileSystemStorage.h"
#include "core/storage/StorageEnvironment.h"

namespace pp {
namespace {

// A plain substring test: any "..", even inside a name such as "notes..txt", refuses the path as
// inputInvalid.
bool containsParentReference(const std::string& path) {
    return path.find("..") != std::string::npos;
}

}  // namespace

// fileNotFound gives 404, inputInvalid and inputMissing give 400, and every other case gives 500.
int httpStatus(FileStorageError error) {
    switch (error) {
        case FileStorageError::fileNotFound: return 404;
        case FileStorageError::inputInvalid:
        case FileStorageError::inputMissing: return 400;
        default: return 500;
    }
}

// If either folder cannot be created, creation ends with that storage's message; the two bundles
// are taken from the environment as they are.
Result<std::shared_ptr<MultiLevelFileStorage>, std::string> MultiLevelFileStorage::create(
    const StorageEnvironment& environment) {
    const auto& root = environment.locations().fileStorageRoot;
    std::shared_ptr<FileStorageProtocol> protectedFiles =
        PP_TRY(FileSystemStorage::create("protectedFileStorage", Protection::isProtected, root));
    std::shared_ptr<FileStorageProtocol> unprotectedFiles =
        PP_TRY(FileSystemStorage::create("unprotectedFileStorage", Protection::unprotected, root));
    // First asked first: what the page wrote, then what updates installed, then what shipped.
    StorageLayers layers{
        protectedFiles,
        unprotectedFiles,
        environment.updatedBundle(),
        environment.applicationBundle(),
    };
    return std::make_shared<MultiLevelFileStorage>(std::move(layers));
}

MultiLevelFileStorage::MultiLevelFileStorage(StorageLayers layers) : m_storageProviders(std::move(layers)) {}

Result<MultiLevelFileStorage::Located, FileStorageError> MultiLevelFileStorage::locateItem(
    const std::string& path) const {
    if (containsParentReference(path)) return fail(FileStorageError::inputInvalid);
    for (const auto& storage : m_storageProviders) {
        if (auto url = storage->urlForItem(path)) return Located{std::move(*url), storage};
    }
    return fail(FileStorageError::fileNotFound);
}

// Layers are scanned in order, so with the application's layers a protected write lands in the
// first layer that is protected and modifiable. Returns nullptr when no layer matches.
FileStorageProtocol* MultiLevelFileStorage::writableStorage(Protection protection) const {
    const bool wantsProtected = protection == Protection::isProtected;
    for (const auto& storage : m_storageProviders) {
        if (storage->isProtected() == wantsProtected && storage->canModifyFiles()) return storage.get();
    }
    return nullptr;
}

StorageResult MultiLevelFileStorage::createFile(std::string_view bytes, const std::string& path,
                                                Protection protection) {
    if (containsParentReference(path)) return fail(StorageError::storage(FileStorageError::inputInvalid));
    if (auto* storage = writableStorage(protection)) return storage->createFile(bytes, path, protection);
    return {};
}

StorageResult MultiLevelFileStorage::createFile(const std::filesystem::path& source, const std::string& path,
                                                Protection protection) {
    if (containsParentReference(path)) return fail(StorageError::storage(FileStorageError::inputInvalid));
    if (auto* storage = writableStorage(protection)) return storage->createFile(source, path, protection);
    return {};
}

StorageResult MultiLevelFileStorage::createDirectory(const std::string& path, Protection protection) {
    if (containsParentReference(path)) return fail(StorageError::storage(FileStorageError::inputInvalid));
    if (auto* storage = writableStorage(protection)) return storage->createDirectory(path, protection);
    return {};
}

// Each modifiable layer that has the path loses it, so a file present in both file-system storages
// goes from both, while read-only layers keep theirs. The first failing removal ends the loop, and
// removals in earlier layers stay done. A path that no layer has still succeeds.
StorageResult MultiLevelFileStorage::removeItem(const std::string& path) {
    if (containsParentReference(path)) return fail(StorageError::storage(FileStorageError::inputInvalid));
    for (const auto& storage : m_storageProviders) {
        if (!storage->canModifyFiles() || !storage->urlForItem(path)) continue;
        PP_TRY(storage->removeItem(path));
    }
    return {};
}

ServerResponse MultiLevelFileStorage::responseForContent(const std::string& path) const {
    // As locateItem, with the directory question answered by the same look.
    Result<Located, FileStorageError> located = fail(FileStorageError::fileNotFound);
    bool isDirectory = false;
    if (containsParentReference(path)) {
        located = fail(FileStorageError::inputInvalid);
    } else {
        for (const auto& storage : m_storageProviders) {
            if (auto item = storage->locate(path)) {
                // A response that a database layer prefetched is returned at once, but only for a
                // file; a directory still needs its index.
                if (item->response && !item->isDirectory) return std::move(*item->response);
                located = Located{std::move(item->url), storage};
                isDirectory = item->isDirectory;
                break;
            }
        }
    }
    if (located && isDirectory) {
        // The index file comes from the storage that holds the directory, never from a lower one.
        std::string directory = path;
        while (!directory.empty() && directory.back() == '/') directory.pop_back();
        auto index = located.value().storage->urlForItem(directory + "/index.json");
        if (index) {
            located.value().url = std::move(*index);
        } else {
            located = fail(FileStorageError::fileNotFound);
        }
    }
    if (!located) {
        log::error("Could not find file at {}", path);
        // Real HTTP statuses; the storage error's own raw value travels in a header.
        ServerResponse response = ServerResponse::text("Not Found", httpStatus(located.error()));
        response.headers.set(kStorageErrorHeader, std::to_string(rawValue(located.error())));
        return response;
    }
    return located.value().storage->response(located.value().url);
}

// The request's headers are not read; responseForContent builds the whole answer.
void MultiLevelFileStorage::respondWithContent(const std::string& path, ResponseHandler& handler,
                                               const HttpHeaders&) const {
    handler.respond(responseForContent(path));
}

}  // namespace pp
