#pragma once

// What every picture source offers: its top-level folders and lookups of pictures and folders by
// identifier. Completions are called exactly once, with the value or an error (usually
// `pictureNotExists`).

#include "base/Result.h"
#include "core/images/ImageError.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pp {

class Image;
class ImageFolder;

using ImageLookup = std::function<void(Result<std::shared_ptr<Image>, ImageError>)>;
using FolderLookup = std::function<void(Result<std::shared_ptr<ImageFolder>, ImageError>)>;
using RootFoldersCompletion = std::function<void(Result<std::vector<std::shared_ptr<ImageFolder>>, ImageError>)>;

class ImageSource {
public:
    virtual ~ImageSource() = default;
    // The identifier prefix of this source's items; empty for a source without one.
    virtual std::string prefix() const = 0;
    virtual void rootItems(RootFoldersCompletion completion) = 0;
    virtual void image(const std::string& identifier, ImageLookup completion) = 0;
    virtual void folder(const std::string& identifier, FolderLookup completion) = 0;
};

}  // namespace pp
