/*
 * Resolves picture identifiers to images, checking retained copies before the platform sources,
 * and decides which files the local server may hand out. Both images and setRetained go through
 * imagesNow, which blocks on each source lookup. images runs it on the context's work pool.
 * setRetained runs it on the one-thread retention queue, so retention lists are handled one after
 * another.
 */
#include "core/images/ImageLibrary.h"

#include "base/Log.h"
#include "core/images/ImageCodecs.h"
#include "core/images/ImageLibraryContext.h"

#include <future>

namespace pp {

ImageLibrary::ImageLibrary(std::shared_ptr<ImageLibraryContext> context,
                           std::shared_ptr<ImageSource> imageLibrarySource)
    : m_context(context),
      m_retainedImagesSource(context, context->configuration().retainedImagesDirectory),
      m_platformLibrary(context, std::move(imageLibrarySource)) {}

std::vector<std::shared_ptr<Image>> ImageLibrary::imagesNow(const std::vector<std::string>& identifiers) {
    std::vector<std::shared_ptr<Image>> found;
    for (const auto& identifier : identifiers) {
        if (auto file = m_retainedImagesSource.imageURL(identifier)) {
            found.push_back(std::make_shared<RetainedImage>(m_context, identifier, *file));
            continue;
        }
        auto source = m_platformLibrary.source(identifier);
        std::shared_ptr<Image> image;
        if (source) {
            // The source answers through a callback, and a promise turns that into a blocking
            // wait. This relies on the ImageSource rule that the completion runs exactly once.
            std::promise<std::shared_ptr<Image>> answer;
            auto answered = answer.get_future();
            source->image(identifier, [&answer](Result<std::shared_ptr<Image>, ImageError> result) {
                // A failed lookup becomes null, which the check below logs and skips.
                answer.set_value(result ? result.value() : nullptr);
            });
            image = answered.get();
        }
        // Identifiers with no source for their prefix, or whose lookup failed, are dropped, so the
        // result can be shorter than the input.
        if (!image) {
            log::error("Image with id {} not found", identifier);
            continue;
        }
        found.push_back(std::move(image));
    }
    return found;
}

void ImageLibrary::images(const std::vector<std::string>& identifiers,
                          std::function<void(std::vector<std::shared_ptr<Image>>)> completion) {
    // The identifiers are copied into the task because the caller's vector may be gone when it
    // runs. The completion is called on a pool thread.
    m_context->workPool()->async(
        [this, identifiers, completion = std::move(completion)] { completion(imagesNow(identifiers)); });
}

void ImageLibrary::setRetained(const std::vector<std::string>& identifiers, const std::string& context,
                               std::function<void(int64_t, int64_t)> progress,
                               std::function<void(Result<void, ImageError>)> completion) {
    m_retentionQueue.async(
        [this, identifiers, context, progress = std::move(progress), completion = std::move(completion)] {
            // The lookup and the retaining both run inside this one queued task, so a later list
            // cannot begin before this one's copies end.
            m_retainedImagesSource.setRetained(imagesNow(identifiers), context, progress, completion);
        });
}

bool ImageLibrary::isServable(const std::filesystem::path& canonical) {
    std::error_code error;
    // Relative paths, directories and missing files are refused before any root is checked.
    if (!canonical.is_absolute() || !std::filesystem::is_regular_file(canonical, error)) return false;
    auto canonicalOf = [](const std::filesystem::path& path) {
        std::error_code ignored;
        auto resolved = std::filesystem::canonical(path, ignored);
        // An unresolvable root becomes an empty path, which the loop skips, so it matches nothing.
        return ignored ? std::filesystem::path() : resolved;
    };
    for (const auto& root :
         {m_context->imagesBaseURL(), m_context->iconsDirectory(), m_retainedImagesSource.baseURL()}) {
        auto resolved = canonicalOf(root);
        // Anything under the rendition cache, the icons directory or the retained copies is
        // servable, whatever its type.
        if (!resolved.empty() && isWithin(canonical, resolved)) return true;
    }
    // Outside those roots, only picture files inside a granted folder qualify.
    if (!codecs::isPictureFile(canonical)) return false;
    for (const auto& folder : m_context->bookmarks().grantedFolders()) {
        if (isWithin(canonical, folder)) {
            // Hidden files and folders are never listed, so they are not served either.
            auto relative = canonical.lexically_relative(folder);
            // The first granted folder that contains the path decides. For a folder /p and the
            // file /p/.trip/a.jpg, the part ".trip" refuses it.
            for (const auto& part : relative) {
                if (!part.empty() && part.string()[0] == '.') return false;
            }
            return true;
        }
    }
    return false;
}

}  // namespace pp
