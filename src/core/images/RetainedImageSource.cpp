/*
 * Keeps private copies of pictures in per-project context directories under a base directory, each
 * copy named by the hashed key of its picture identifier. Retaining copies a picture into a
 * context, hard-links it there, or downloads it; releasing removes one entry; setRetained brings a
 * context to exactly a given list by retaining them all and then deleting the rest. imageURL
 * searches every context for a key, so a picture retained anywhere can be loaded, linked into
 * another context or checked. A context must pass isValidContext before any path is built from it.
 */
#include "core/images/RetainedImageSource.h"

#include "base/FileMove.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Paths.h"
#include "base/Text.h"
#include "core/images/BookmarkAccess.h"
#include "core/images/ImageLibraryContext.h"

#include <condition_variable>
#include <set>
#include <thread>

namespace pp {

void to_json(nlohmann::json& json, const RetainedImageInfo& info) {
    // Each info becomes an object with "id" and "exists".
    json = nlohmann::json{{"id", info.id}, {"exists", info.exists}};
}

RetainedImageSource::RetainedImageSource(std::shared_ptr<ImageLibraryContext> context, std::filesystem::path baseURL)
    : m_context(std::move(context)), m_baseURL(std::move(baseURL)) {
    // The base directory is created at construction through createPrivateDirectory.
    createPrivateDirectory(m_baseURL);
}

bool RetainedImageSource::isValidContext(const std::string& context) {
    // A context must be one non-hidden path component. Empty names, names starting with a dot
    // (such as "." and ".."), slashes and NUL bytes are refused, so base / context always lies
    // directly under the base.
    return !context.empty() && context[0] != '.' && context.find('/') == std::string::npos &&
           context.find('\0') == std::string::npos;
}

std::optional<std::filesystem::path> RetainedImageSource::contextURL(const std::string& context) const {
    if (!isValidContext(context)) return std::nullopt;
    auto directory = m_baseURL / context;
    std::error_code ignored;
    // Creation errors are ignored here, and the path is returned either way.
    std::filesystem::create_directories(directory, ignored);
    return directory;
}

std::optional<std::filesystem::path> RetainedImageSource::imageURL(const std::string& identifier) const {
    // Copies are only ever made as "<context>/<key>", so one look into each context finds them.
    // Every load asks this on the main thread first; walking all the copies of all projects
    // instead cost about a millisecond per thousand copies there.
    const std::string key = hashedKey(identifier);
    std::error_code error;
    for (std::filesystem::directory_iterator it(m_baseURL, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        std::error_code typeError;
        // Hidden entries, non-directories and symlinked directories are skipped, so only real
        // context directories are searched.
        if (name.empty() || name[0] == '.' || !it->is_directory(typeError) || it->is_symlink(typeError)) continue;
        auto candidate = it->path() / key;
        // symlink_status does not follow links, so only a regular file counts. The first match in
        // directory order is returned, so with copies in several contexts any one of them may be
        // found.
        if (std::filesystem::symlink_status(candidate, typeError).type() == std::filesystem::file_type::regular) {
            return candidate;
        }
    }
    // An enumeration error ends the search and is logged; the lookup then answers not found.
    if (error) log::error("problem with enumerating retained images: {}", error.message());
    return std::nullopt;
}

void RetainedImageSource::rootItems(RootFoldersCompletion completion) {
    // Retained copies have no folders to list: the root is empty, and every folder lookup below
    // fails.
    completion(std::vector<std::shared_ptr<ImageFolder>>());
}

void RetainedImageSource::image(const std::string& identifier, ImageLookup completion) {
    auto file = imageURL(identifier);
    if (!file) return completion(fail(ImageError::of(GeneralError::pictureNotExists)));
    completion(std::shared_ptr<Image>(std::make_shared<RetainedImage>(m_context, identifier, *file)));
}

void RetainedImageSource::folder(const std::string&, FolderLookup completion) {
    completion(fail(ImageError::of(GeneralError::pictureNotExists)));
}

void RetainedImageSource::retain(const std::shared_ptr<Image>& image, const std::string& context,
                                 RetainCompletion completion) {
    // An invalid context fails with inputInvalid before any path is built.
    auto directory = contextURL(context);
    if (!directory) return completion(fail(ImageError::of(GeneralError::inputInvalid)));
    const auto destination = *directory / hashedKey(image->identifier());
    std::error_code error;
    // Already present in this context, so nothing needs copying.
    if (std::filesystem::exists(destination, error)) {
        log::info("Image to retain already retained");
        return completion(image);
    }
    // A copy in another context is hard-linked, so both entries share one file and releasing
    // either leaves the other intact.
    if (auto existing = imageURL(image->identifier())) {
        std::filesystem::create_hard_link(*existing, destination, error);
        if (error) {
            log::warning("Error linking image files. {}", error.message());
            return completion(fail(ImageError::of(GeneralError::pictureReservationError)));
        }
        return completion(image);
    }
    // Otherwise the image writes its own retainable copy, and the completion runs whenever the
    // image calls back.
    image->copyRetainableImage(destination, [image, completion = std::move(completion)](bool copied) {
        if (!copied) return completion(fail(ImageError::of(GeneralError::pictureReservationError)));
        completion(image);
    });
}

void RetainedImageSource::setRetained(const std::vector<std::shared_ptr<Image>>& images, const std::string& context,
                                      std::function<void(int64_t, int64_t)> progress,
                                      std::function<void(Result<void, ImageError>)> completion) {
    // The context is validated here, so the contextURL result dereferenced below always has a
    // value.
    if (!isValidContext(context)) return completion(fail(ImageError::of(GeneralError::inputInvalid)));
    if (mainqueue::isMainThread()) {
        // The wait below would stop the main queue, where the copies report: move off it.
        std::thread([source = *this, images, context, progress, completion]() mutable {
            source.setRetained(images, context, progress, completion);
        }).detach();
        return;
    }
    auto directory = contextURL(context);
    // The listing is taken before any retain starts, so files this call adds are not in it and are
    // not removed below.
    std::vector<std::filesystem::path> listing;
    std::error_code error;
    for (std::filesystem::directory_iterator it(*directory, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (!name.empty() && name[0] != '.') listing.push_back(it->path());
    }
    if (error) return completion(fail(ImageError::of(GeneralError::pictureReservationError)));

    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;
        size_t running = 0;
        std::optional<ImageError> failure;
    };
    auto shared = std::make_shared<Shared>();
    const int64_t total = static_cast<int64_t>(images.size());
    // Example: with 3 images, total is 3. If image 0 has already reported a failure, no further
    // retain starts, but those already running are still waited for.
    for (int64_t position = 0; position < total; ++position) {
        {
            std::lock_guard lock(shared->mutex);
            if (shared->failure) break;
            ++shared->running;
        }
        retain(images[position], context,
               [shared, progress, position, total](Result<std::shared_ptr<Image>, ImageError> result) {
                   {
                       std::lock_guard lock(shared->mutex);
                       if (!result) shared->failure = result.error();
                   }
                   // Progress reports each image's 0-based position as it finishes, so positions
                   // may arrive out of order and from other threads.
                   if (progress) progress(position, total);
                   std::lock_guard lock(shared->mutex);
                   --shared->running;
                   shared->ended.notify_all();
               });
    }
    {
        std::unique_lock lock(shared->mutex);
        // Waits for every started retain; each completion decrements running and wakes this wait.
        shared->ended.wait(lock, [&] { return shared->running == 0; });
        if (shared->failure) {
            auto failure = *shared->failure;
            lock.unlock();
            // inputInvalid passes through unchanged and any other failure becomes
            // pictureReservationError; nothing is deleted after a failure.
            return completion(fail(failure.bridgeError() == GeneralError::inputInvalid
                                       ? failure
                                       : ImageError::of(GeneralError::pictureReservationError)));
        }
    }
    // Listed entries whose names are not the hashed key of a requested image are removed, and
    // removal errors are ignored.
    std::set<std::string> keep;
    for (const auto& image : images) keep.insert(hashedKey(image->identifier()));
    for (const auto& entry : listing) {
        if (keep.count(entry.filename().string())) continue;
        std::error_code ignored;
        std::filesystem::remove(entry, ignored);
    }
    completion({});
}

Result<void, ImageError> RetainedImageSource::releaseImage(const std::string& identifier, const std::string& context) {
    if (!isValidContext(context)) return fail(ImageError::of(GeneralError::inputInvalid));
    const auto file = m_baseURL / context / hashedKey(identifier);
    std::error_code error;
    // Because symlink_status is used, a dangling link still counts as present and is removed; an
    // absent entry counts as success.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
        log::info("image to release already released or has never been retained.");
        return {};
    }
    std::filesystem::remove(file, error);
    // A removal error is only logged, and the call still succeeds.
    if (error) log::error("failed to remove image {}: {}", file.string(), error.message());
    return {};
}

std::vector<std::string> RetainedImageSource::contexts() const {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(m_baseURL, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        // Any non-hidden entry counts, whether or not it is a directory.
        if (!name.empty() && name[0] != '.') names.push_back(name);
    }
    return names;
}

Result<std::vector<RetainedImageInfo>, ImageError> RetainedImageSource::retainedImageInfo(
    const std::vector<std::string>& identifiers, const std::string& context) const {
    if (!isValidContext(context)) return fail(ImageError::of(GeneralError::inputInvalid));
    std::vector<RetainedImageInfo> infos;
    for (const auto& identifier : identifiers) {
        std::error_code error;
        // An existence test that errors gives false.
        infos.push_back({identifier, std::filesystem::exists(m_baseURL / context / hashedKey(identifier), error)});
    }
    return infos;
}

void RetainedImageSource::downloadImage(const std::string& url, const std::map<std::string, std::string>& headerFields,
                                        const std::string& context, RetainCompletion completion) {
    auto directory = contextURL(context);
    if (!directory) return completion(fail(ImageError::of(GeneralError::inputInvalid)));
    auto downloader = m_context->configuration().downloader;
    // Without a configured downloader, the import fails as a connection failure.
    if (!downloader) return completion(fail(ImageError::of(GeneralError::httpConnectionFailure)));
    // Each download gets a fresh identifier from newUuidText, which names its file in the context.
    const std::string identifier = newUuidText();
    const auto destination = *directory / hashedKey(identifier);
    downloader->download(
        url, headerFields, destination,
        [source = *this, identifier, destination, context, completion](std::optional<GeneralError> error) mutable {
            if (error) return completion(fail(ImageError::of(*error)));
            auto image = std::make_shared<RetainedImage>(source.m_context, identifier, destination);
            source.retain(image, context, completion);
        });
}

void RetainedImageSource::retainFile(const std::filesystem::path& file, const std::string& context,
                                     RetainCompletion completion, FileHandover handover) {
    auto directory = contextURL(context);
    if (!directory) return completion(fail(ImageError::of(GeneralError::inputInvalid)));
    const std::string identifier = newUuidText();
    const auto destination = *directory / hashedKey(identifier);
    // Moving hands the caller's file over, while copying leaves it in place; copy_file without
    // options fails if the destination already exists.
    if (handover == FileHandover::move) {
        if (!moveItem(file, destination))
            return completion(fail(ImageError::of(GeneralError::pictureReservationError)));
    } else {
        std::error_code error;
        std::filesystem::copy_file(file, destination, error);
        if (error) return completion(fail(ImageError::of(GeneralError::pictureReservationError)));
    }
    // The new identifier is known only through the returned image, so callers must take it from
    // there.
    completion(std::shared_ptr<Image>(std::make_shared<RetainedImage>(m_context, identifier, destination)));
}

}  // namespace pp
