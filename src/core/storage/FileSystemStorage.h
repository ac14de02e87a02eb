#pragma once

// A storage whose tree is an ordinary directory on disk. Writes are checked against the
// storage's protection kind; files are written atomically.
//
// Threads: any thread. There is no shared state besides the file system; concurrent writes of the
// same path are not coordinated (the last complete write wins).

#include "core/storage/FileStorageProtocol.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace pp {

class FileSystemStorage : public FileStorageProtocol {
public:
    enum class EnumerationMode { files, directories };

    // The storage named `name` below `fileStorageRoot` ("<Application Support>/File Storage"): the
    // directory is the name, with a leading dot when the storage is protected. Fails (logged) when
    // the directory cannot be created.
    static Result<std::unique_ptr<FileSystemStorage>, std::string> create(const std::string& name,
                                                                          Protection protection,
                                                                          const std::filesystem::path& fileStorageRoot);

    // A storage over a directory (it may be created after the storage).
    FileSystemStorage(std::filesystem::path baseDirectory, Protection protection);
    ~FileSystemStorage() override;
    FileSystemStorage(const FileSystemStorage&) = delete;
    FileSystemStorage& operator=(const FileSystemStorage&) = delete;

    const std::filesystem::path& baseURL() const { return m_baseURL; }

    bool isProtected() const override { return m_protection == Protection::isProtected; }
    bool canModifyFiles() const override { return true; }
    std::optional<StorageURL> urlForItem(const std::string& path) const override;
    std::vector<std::string> directoryNames(const std::string& path) const override;
    std::vector<std::string> fileNames(const std::string& path) const override;
    bool fileExists(const std::string& path) const override;
    bool directoryExists(const std::string& path) const override;
    std::optional<LocatedItem> locate(const std::string& path) const override;
    StorageResult createFile(std::string_view bytes, const std::string& path, Protection protection) override;
    StorageResult createFile(const std::filesystem::path& source, const std::string& path,
                             Protection protection) override;
    StorageResult createDirectory(const std::string& path, Protection protection) override;
    StorageResult removeItem(const std::string& path) override;
    ServerResponse response(const StorageURL& url) const override;

    // The names of the directory's immediate children of one kind, in directory order.
    std::vector<std::string> enumerator(const std::string& path, EnumerationMode mode) const;

private:
    // The item's absolute path; none when the path would leave the storage (a ".." component).
    std::optional<std::filesystem::path> itemURL(const std::string& path) const;
    // The item's path relative to the storage's folder ("." for the folder itself); none as for
    // itemURL.
    static std::optional<std::string> relativePath(const std::string& path);
    // A descriptor of the storage's folder, opened on first use once the folder exists, so that a
    // lookup walks only the item's own path; -1 until then.
    int directoryDescriptor() const;
    // The gate of every write: protection check, then the target's parent directories.
    Result<std::filesystem::path, StorageError> preparedURL(const std::string& path, Protection protection) const;

    const Protection m_protection;
    const std::filesystem::path m_baseURL;
    mutable std::atomic<int> m_directoryDescriptor{-1};
};

}  // namespace pp
