#pragma once

// The interface every storage shares: a tree of directories and files addressed by
// storage-relative paths ("css/app.css"; a leading "/" is allowed).
//
// Threads: every storage may be called from any thread; the implementations say how they stay
// consistent.

#include "base/Result.h"
#include "core/server/HttpTypes.h"
#include "core/storage/FileStorageError.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pp {

class ResponseHandler;

// Whether a file is written into the protected or the unprotected storage.
enum class Protection { unprotected, isProtected };

// The location of an item as answered by `urlForItem`: meaningful only to the storage that made
// it. A file-system storage answers an absolute file path, a database storage its row key.
struct StorageURL {
    enum class Kind { file, databaseKey };

    Kind kind = Kind::file;
    std::filesystem::path file;  // Kind::file
    std::string key;             // Kind::databaseKey, the decoded normalized path

    static StorageURL forFile(std::filesystem::path path) { return {Kind::file, std::move(path), {}}; }
    static StorageURL forKey(std::string key) { return {Kind::databaseKey, {}, std::move(key)}; }

    // "file:///abs/path" for a file, the percent-escaped relative reference for a key.
    std::string absoluteString() const;
    bool operator==(const StorageURL&) const = default;
};

using StorageResult = Result<void, StorageError>;

class FileStorageProtocol {
public:
    virtual ~FileStorageProtocol() = default;

    virtual bool isProtected() const = 0;
    // Whether the layered lookup may create and remove items here.
    virtual bool canModifyFiles() const = 0;
    // Present only when a file or a directory exists at the path.
    virtual std::optional<StorageURL> urlForItem(const std::string& path) const = 0;
    virtual std::vector<std::string> directoryNames(const std::string& path) const = 0;
    virtual std::vector<std::string> fileNames(const std::string& path) const = 0;
    virtual bool fileExists(const std::string& path) const = 0;
    virtual bool directoryExists(const std::string& path) const = 0;
    virtual StorageResult createFile(std::string_view bytes, const std::string& path, Protection protection) = 0;
    virtual StorageResult createFile(const std::filesystem::path& source, const std::string& path,
                                     Protection protection) = 0;
    virtual StorageResult createDirectory(const std::string& path, Protection protection) = 0;
    virtual StorageResult removeItem(const std::string& path) = 0;
    // Where an item is and whether it is a directory, in one look: what `urlForItem` and
    // `directoryExists` answer together. The layered lookup asks this for every served path; the
    // storages answer it with one file-system status or one query. A database storage reads a
    // file that is not large in the same query: `response` is then what `response(url)` would
    // answer, and serving needs no second look.
    struct LocatedItem {
        StorageURL url;
        bool isDirectory = false;
        std::optional<ServerResponse> response;
    };
    virtual std::optional<LocatedItem> locate(const std::string& path) const;

    // The answer for an item located by this storage's own `urlForItem`: 200 with the content, or
    // 404 "File not found". The response handler's headers are not yet added.
    virtual ServerResponse response(const StorageURL& url) const = 0;

    // Answers the request through the handler: its headers, then the response.
    void respond(const StorageURL& url, ResponseHandler& handler) const;
};

}  // namespace pp
