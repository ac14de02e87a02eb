#pragma once

// Private copies of the pictures that projects use, grouped by retention context:
// "<root>/<context>/<hashedKey(identifier)>". A copy keeps the identifier of the picture it was
// made from; copies of one picture in several contexts are hard links to one file. Context names
// come from the page and are plain names: empty names, names with "/", "." and "..", and names
// starting with "." are refused with `inputInvalid`, so nothing is made outside the root.
//
// Threads: any. `setRetained` blocks its calling thread until every retention has ended; called
// on the main thread (where the copies report) it moves to a thread of its own and completes there.

#include "core/images/Image.h"
#include "core/images/ImageSource.h"

#include <map>

namespace pp {

class ImageLibraryContext;

// A retained copy: the identifier of its picture and the copy's file.
class RetainedImage : public Image {
public:
    RetainedImage(std::shared_ptr<ImageLibraryContext> context, std::string identifier, std::filesystem::path file)
        : Image(std::move(context)), m_identifier(std::move(identifier)), m_file(std::move(file)) {}
    std::string identifier() const override { return m_identifier; }
    std::optional<std::filesystem::path> url() override { return m_file; }

private:
    std::string m_identifier;
    std::filesystem::path m_file;
};

struct RetainedImageInfo {
    std::string id;
    bool exists = false;
};
void to_json(nlohmann::json& json, const RetainedImageInfo& info);

using RetainCompletion = std::function<void(Result<std::shared_ptr<Image>, ImageError>)>;

// How `retainFile` takes a local file: a copy, or the file itself moved into place (for files that
// are of no further use where they are, such as the pictures of an unpacked project archive).
enum class FileHandover { copy, move };

class RetainedImageSource : public ImageSource {
public:
    RetainedImageSource(std::shared_ptr<ImageLibraryContext> context, std::filesystem::path baseURL);

    static bool isValidContext(const std::string& context);

    const std::filesystem::path& baseURL() const { return m_baseURL; }
    // "<root>/<context>", created when missing. None for an invalid context.
    std::optional<std::filesystem::path> contextURL(const std::string& context) const;
    // A retained copy of the picture in any context.
    std::optional<std::filesystem::path> imageURL(const std::string& identifier) const;

    std::string prefix() const override { return {}; }
    // Retained copies have no folders.
    void rootItems(RootFoldersCompletion completion) override;
    void image(const std::string& identifier, ImageLookup completion) override;
    void folder(const std::string& identifier, FolderLookup completion) override;

    void retain(const std::shared_ptr<Image>& image, const std::string& context, RetainCompletion completion);
    // Makes exactly these pictures the content of the context. Progress reports (position, total)
    // as each retention ends.
    void setRetained(const std::vector<std::shared_ptr<Image>>& images, const std::string& context,
                     std::function<void(int64_t position, int64_t total)> progress,
                     std::function<void(Result<void, ImageError>)> completion);
    Result<void, ImageError> releaseImage(const std::string& identifier, const std::string& context);
    std::vector<std::string> contexts() const;
    Result<std::vector<RetainedImageInfo>, ImageError> retainedImageInfo(const std::vector<std::string>& identifiers,
                                                                         const std::string& context) const;
    void downloadImage(const std::string& url, const std::map<std::string, std::string>& headerFields,
                       const std::string& context, RetainCompletion completion);
    void retainFile(const std::filesystem::path& file, const std::string& context, RetainCompletion completion,
                    FileHandover handover = FileHandover::copy);

private:
    std::shared_ptr<ImageLibraryContext> m_context;
    std::filesystem::path m_baseURL;
};

}  // namespace pp
