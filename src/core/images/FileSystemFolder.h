#pragma once

// A folder the user chose, or a folder below it. Everything it reads goes through the chosen
// folder's grant; nothing outside the chosen folder is ever listed, counted or opened (symbolic
// links that lead out of it are not followed).
//
// Threads: any, except `watch`, which must be called on the main thread.

#include "core/images/ImageFolder.h"

#include <mutex>

namespace pp {

class FileSystemFolder : public ImageFolder {
public:
    // None when the grant does not resolve or the folder does not exist (any more).
    static std::shared_ptr<FileSystemFolder> create(std::shared_ptr<ImageLibraryContext> context,
                                                    std::string bookmarkName, std::string relativePath);

    std::string identifier() const override;
    bool removable() const override { return m_relativePath.empty(); }
    std::optional<std::string> name() override;
    std::optional<std::filesystem::path> icon() override;
    void items(ItemsCallback completion) override;
    void pictureCount(std::function<void(int64_t)> completion) override;
    void watch(std::function<void(std::shared_ptr<ImageFolder>)> notification) override;
    Result<void, ImageError> remove() override;

    std::optional<std::filesystem::path> url();
    // Counts the pictures and subfolders directly inside, on the calling thread.
    int64_t countPictures();

    const std::string& bookmarkName() const { return m_bookmarkName; }
    const std::string& relativePath() const { return m_relativePath; }

    // Whether the path is a directory (following a symbolic link).
    static bool urlIsValidFolder(const std::filesystem::path& path);

private:
    FileSystemFolder(std::shared_ptr<ImageLibraryContext> context, std::string bookmarkName, std::string relativePath);
    void runListing(const std::shared_ptr<std::atomic<bool>>& cancelled, const ItemsCallback& completion);

    std::string m_bookmarkName;
    std::string m_relativePath;
    std::mutex m_mutex;
    std::optional<std::filesystem::path> m_url;
    std::optional<std::filesystem::path> m_baseUrl;
};

// The path of `relativePath` below the granted folder `root` (canonical), when the relative path
// is well-formed and leads to something inside `root`. Relative paths are "/"-separated names;
// "", ".", ".." and absolute paths are refused.
std::optional<std::filesystem::path> pathBelow(const std::filesystem::path& root, const std::string& relativePath);

// Whether a directory entry is something a listing may show: not hidden, and, when it is a
// symbolic link, one whose target lies inside `root`.
bool isListableEntry(const std::filesystem::directory_entry& entry, const std::filesystem::path& root);

}  // namespace pp
