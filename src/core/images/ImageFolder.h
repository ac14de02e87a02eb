#pragma once

// A folder of any source, the items it lists and the records of a listing. Listings deliver
// their items in slices of 50; the last slice carries isLast, and a listing that a newer listing
// of the same folder replaced ends with one slice flagged wasAborted.
//
// Threads: any. Listings run on the worker pool; counting answers on the main queue.

#include "base/Result.h"
#include "core/images/ImageError.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pp {

class Image;
class ImageFolder;
class ImageLibraryContext;

using ImageItem = std::variant<std::shared_ptr<ImageFolder>, std::shared_ptr<Image>>;

struct ItemsFlags {
    int64_t sliceCount = 1;
    bool isLast = false;
    bool wasAborted = false;
};

struct ImageItemsResponse {
    std::vector<ImageItem> items;
    ItemsFlags flags;
};

// Called once per slice; the last call has isLast true.
using ItemsCallback = std::function<void(ImageItemsResponse)>;

nlohmann::json toJson(const ImageItem& item);
nlohmann::json toJson(const ItemsFlags& flags);
nlohmann::json toJson(const ImageItemsResponse& response);

enum class CheckExists { no, yes };

class ImageFolder : public std::enable_shared_from_this<ImageFolder> {
public:
    static constexpr size_t kMaxSliceSize = 50;

    explicit ImageFolder(std::shared_ptr<ImageLibraryContext> context);
    virtual ~ImageFolder() = default;
    ImageFolder(const ImageFolder&) = delete;
    ImageFolder& operator=(const ImageFolder&) = delete;

    virtual std::string identifier() const { return m_identifier; }
    virtual void setIdentifier(std::string identifier) { m_identifier = std::move(identifier); }
    virtual bool removable() const { return m_removable; }
    virtual void setRemovable(bool removable) { m_removable = removable; }
    virtual std::optional<std::string> name() { return std::nullopt; }
    // A PNG icon file, or none.
    virtual std::optional<std::filesystem::path> icon() { return std::nullopt; }

    // The base operations do nothing and never call their completion.
    virtual void items(ItemsCallback completion) { (void)completion; }
    virtual void pictureCount(std::function<void(int64_t)> completion) { (void)completion; }
    virtual void watch(std::function<void(std::shared_ptr<ImageFolder>)> notification) { (void)notification; }
    virtual Result<void, ImageError> remove() { return {}; }

    // "icons/<hashedKey(identifier)>.png" in the temporary directory.
    Result<std::optional<std::filesystem::path>, ImageError> iconCacheURL(CheckExists check);
    // Writes PNG bytes as this folder's cached icon; the icon file, or none on failure.
    std::optional<std::filesystem::path> writeIcon(const std::string& pngBytes);

    // The folder object the page receives.
    nlohmann::json json();

protected:
    std::shared_ptr<ImageLibraryContext> m_context;

private:
    std::string m_identifier;
    bool m_removable = false;
};

// Collects listed items and hands them out in slices of at most 50. Not thread-safe; one listing.
class ItemSlicer {
public:
    explicit ItemSlicer(ItemsCallback completion) : m_completion(std::move(completion)) {}
    void add(ImageItem item);
    // Delivers what is pending as the last slice, flagged aborted.
    void abort();
    // Delivers what is pending (possibly nothing) as the last slice.
    void finish();

private:
    void deliver(bool isLast, bool wasAborted);

    ItemsCallback m_completion;
    std::vector<ImageItem> m_pending;
    int64_t m_sliceCount = 1;
};

// A plain 64 × 64 PNG folder icon for when the desktop gives none.
std::string generatedFolderIcon();

}  // namespace pp
