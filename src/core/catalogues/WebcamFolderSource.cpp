/*
 * Exposes the webcam folders below Pictures as image-library folders and images.
 * WebcamFolderSource is the entry point: rootItems hands out a single root WebcamGroup once any of
 * the three folders exists, and folder and image rebuild groups and pictures from their
 * identifiers. The root group lists one child WebcamGroup per existing folder, and a child group
 * lists one WebcamImage per picture file, delivered in numbered slices from the work pool. Groups
 * hold the source by shared pointer and resolve their directory through it, so the source stays
 * alive while any group is held.
 */
#include "core/catalogues/WebcamFolderSource.h"

#include "base/MainQueue.h"
#include "core/images/FileSystemFolder.h"
#include "core/images/Image.h"
#include "core/images/ImageIdentifier.h"
#include "core/images/ImageLibraryContext.h"
#include "core/images/WatchController.h"

#include <sys/stat.h>

#include <algorithm>

namespace pp {
namespace {

// Folders webcam programs save into, below the Pictures folder.
const char* const kWebcamFolders[] = {"Camera", "Snapshot", "Webcam"};

// Exact, case-sensitive match against the three folder names; identifiers naming any other
// directory below Pictures are refused through this check.
bool isWebcamFolder(const std::string& name) {
    return std::find(std::begin(kWebcamFolders), std::end(kWebcamFolders), name) != std::end(kWebcamFolders);
}

std::string folderIdentifier(const std::string& group) {
    return identifier::join({identifier::kMediaLibrarySourcePrefix, WebcamFolderSource::kMediaSourceIdentifier, group});
}

// A picture in a webcam folder; the base behaviour works on its file.
class WebcamImage : public Image {
public:
    WebcamImage(std::shared_ptr<ImageLibraryContext> context, std::string group, std::filesystem::path file)
        : Image(std::move(context)), m_group(std::move(group)), m_file(std::move(file)) {}

    std::string identifier() const override {
        struct stat status {};
        int64_t size = 0;
        if (::stat(m_file.c_str(), &status) == 0) size = static_cast<int64_t>(status.st_size);
        return identifier::join({identifier::kMediaLibrarySourcePrefix, std::to_string(size),
                                 identifier::floatingText(modificationSeconds(m_file).value_or(0.0)),
                                 WebcamFolderSource::kMediaSourceIdentifier,
                                 m_group + "/" + m_file.filename().string()});
    }
    std::optional<std::filesystem::path> url() override { return m_file; }
    std::string name() override { return m_file.filename().string(); }

private:
    std::string m_group;
    std::filesystem::path m_file;
};

// The pictures of a webcam folder, by name, hidden files left out.
std::vector<std::filesystem::path> picturesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // Iteration stops at the first error, so an unreadable folder yields an empty list and a
    // failure midway keeps only the entries found so far.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        std::error_code typeError;
        // Dot files and anything that is not a regular file, directories included, are skipped; an
        // error while reading an entry's type just skips that entry.
        if (name.empty() || name[0] == '.' || !it->is_regular_file(typeError)) continue;
        if (codecs::isPictureFile(it->path())) files.push_back(it->path());
    }
    // All paths share one folder, so sorting them orders by file name and keeps listings stable
    // between calls.
    std::sort(files.begin(), files.end());
    return files;
}

class WebcamGroup : public ImageFolder {
public:
    WebcamGroup(std::shared_ptr<WebcamFolderSource> source, std::string group)
        : ImageFolder(source->context()), m_source(std::move(source)), m_group(std::move(group)) {}

    std::string identifier() const override { return folderIdentifier(m_group); }
    std::optional<std::string> name() override {
        return m_group == WebcamFolderSource::kRootGroup ? "Webcam" : m_group;
    }
    // Prefers an existing cached icon; otherwise asks the configured provider for PNG data for the
    // group's directory, falls back to a generated icon when there is no provider or it returns
    // nothing, and writes the result through writeIcon.
    std::optional<std::filesystem::path> icon() override {
        if (auto cached = iconCacheURL(CheckExists::yes); cached && cached.value()) return cached.value();
        std::optional<std::string> png;
        if (const auto& provider = m_context->configuration().folderIconProvider) png = provider(path());
        if (!png || png->empty()) png = generatedFolderIcon();
        return writeIcon(*png);
    }

    void items(ItemsCallback completion) override {
        // The context can set the returned flag to stop this listing; list polls it before each
        // entry, and endListing runs once list has returned, finished or stopped.
        auto cancelled = m_context->beginListing(identifier());
        // The lambda holds the group by shared pointer so it stays alive until the work pool runs
        // it.
        auto self = std::static_pointer_cast<WebcamGroup>(shared_from_this());
        m_context->workPool()->async([self, cancelled, completion = std::move(completion)] {
            self->list(*cancelled, completion);
            self->m_context->endListing(self->identifier(), cancelled);
        });
    }

    void pictureCount(std::function<void(int64_t)> completion) override {
        auto self = std::static_pointer_cast<WebcamGroup>(shared_from_this());
        m_context->workPool()->async([self, completion = std::move(completion)] {
            // Only pictures are counted, child groups are not.
            const auto count = self->isRoot() ? 0 : static_cast<int64_t>(picturesIn(self->path()).size());
            // The count is computed on the work pool but delivered on the main queue.
            mainqueue::post([completion, count] { completion(count); });
        });
    }

    void watch(std::function<void(std::shared_ptr<ImageFolder>)> notification) override {
        auto self = shared_from_this();
        // The closure holds a shared pointer to this group, keeping it alive while the watch keeps
        // the closure; for the root group, path() is the Pictures folder itself.
        WatchController::shared().watchDirectory(
            path(), [self, notification = std::move(notification)] { notification(self); });
    }

private:
    bool isRoot() const { return m_group == WebcamFolderSource::kRootGroup; }
    // groupPath("") appends an empty element, which gives the Pictures directory with a trailing
    // separator.
    std::filesystem::path path() const { return isRoot() ? m_source->groupPath("") : m_source->groupPath(m_group); }

    // Gathers every entry first, then delivers them in slices numbered from 1.
    void list(const std::atomic<bool>& cancelled, const ItemsCallback& completion) {
        std::vector<ImageItem> entries;
        if (isRoot()) {
            for (const auto& group : m_source->existingGroups()) {
                entries.emplace_back(std::make_shared<WebcamGroup>(m_source, group));
            }
        } else {
            for (auto& file : picturesIn(path())) {
                entries.emplace_back(std::make_shared<WebcamImage>(m_context, m_group, std::move(file)));
            }
        }
        // Child groups come in slices of 50; pictures, as the media library delivers them, in
        // slices of 51.
        const size_t flushAbove = isRoot() ? kMaxSliceSize - 1 : kMaxSliceSize;
        std::vector<ImageItem> pending;
        int64_t slice = 1;
        for (auto& entry : entries) {
            // On cancellation the entries gathered so far go out under the current slice number
            // with both flags true, and no further call follows.
            if (cancelled.load()) {
                completion(ImageItemsResponse{std::move(pending), ItemsFlags{slice, true, true}});
                return;
            }
            // A slice is sent once it holds flushAbove + 1 entries, before the next entry is
            // added; e.g. 120 pictures with flushAbove 50 arrive as 51, 51 and 18 in slices 1, 2
            // and 3.
            if (pending.size() > flushAbove) {
                completion(ImageItemsResponse{std::move(pending), ItemsFlags{slice++, false, false}});
                pending.clear();
            }
            pending.push_back(std::move(entry));
        }
        // Reached whenever listing was not cancelled, so an empty folder still gets one call: an
        // empty slice 1 with its second flag true.
        completion(ImageItemsResponse{std::move(pending), ItemsFlags{slice, true, false}});
    }

    std::shared_ptr<WebcamFolderSource> m_source;
    std::string m_group;
};

}  // namespace

WebcamFolderSource::WebcamFolderSource(std::shared_ptr<ImageLibraryContext> context,
                                       std::filesystem::path picturesDirectory)
    : m_context(std::move(context)), m_pictures(std::move(picturesDirectory)) {}

std::string WebcamFolderSource::prefix() const {
    return identifier::kMediaLibrarySourcePrefix;
}

// Names are checked in the fixed list order (Camera, Snapshot, Webcam); a filesystem error counts
// as the folder being absent.
std::vector<std::string> WebcamFolderSource::existingGroups() const {
    std::vector<std::string> groups;
    for (const char* name : kWebcamFolders) {
        std::error_code error;
        if (std::filesystem::is_directory(m_pictures / name, error)) groups.emplace_back(name);
    }
    return groups;
}

// Answers synchronously; with no webcam folder the list is empty.
void WebcamFolderSource::rootItems(RootFoldersCompletion completion) {
    std::vector<std::shared_ptr<ImageFolder>> folders;
    // The source's root group, once there is a webcam folder at all.
    if (!existingGroups().empty()) folders.push_back(std::make_shared<WebcamGroup>(shared_from_this(), kRootGroup));
    completion(std::move(folders));
}

void WebcamFolderSource::image(const std::string& identifier, ImageLookup completion) {
    const auto components = identifier::split(identifier);
    auto missing = [&] { completion(fail(ImageError::of(GeneralError::pictureNotExists))); };
    // Needs at least five components (prefix, size, time, source identifier, object); the object
    // is rejoined from component 4 on, so a name containing the separator is reassembled.
    if (components.size() <= 4 || components[3] != kMediaSourceIdentifier) return missing();
    // An unparsable size becomes 0, which can then only match an empty file.
    const auto size = identifier::parseInteger(components[1]).value_or(0);
    const auto object = identifier::joinFrom(components, 4);
    const auto slash = object.find('/');
    // E.g. object "Camera/a.jpg" splits at its first slash into group "Camera" and file name
    // "a.jpg"; an object without a slash is refused.
    if (slash == std::string::npos) return missing();
    const auto group = object.substr(0, slash);
    const auto fileName = object.substr(slash + 1);
    // Only a plain file name inside one of the webcam folders.
    if (!isWebcamFolder(group) || fileName.empty() || fileName[0] == '.' || fileName.find('/') != std::string::npos) {
        return missing();
    }
    const auto file = m_pictures / group / fileName;
    struct stat status {};
    // lstat does not follow symlinks, so a link is not S_ISREG and is refused; the file must also
    // still be a picture and have exactly the identifier's size, while the modification time is
    // not compared.
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || !codecs::isPictureFile(file) ||
        static_cast<int64_t>(status.st_size) != size) {
        return missing();
    }
    completion(std::shared_ptr<Image>(std::make_shared<WebcamImage>(m_context, group, file)));
}

void WebcamFolderSource::folder(const std::string& identifier, FolderLookup completion) {
    const auto components = identifier::split(identifier);
    // Folder identifiers carry the source identifier at component 1 and the group from component 2
    // on.
    if (components.size() <= 2 || components[1] != kMediaSourceIdentifier) {
        return completion(fail(ImageError::of(GeneralError::pictureNotExists)));
    }
    const auto group = identifier::joinFrom(components, 2);
    std::error_code error;
    // The root group exists exactly when rootItems would list it; a named group must be one of the
    // three folders and an existing directory.
    const bool exists = group == kRootGroup
                            ? !existingGroups().empty()
                            : isWebcamFolder(group) && std::filesystem::is_directory(m_pictures / group, error);
    if (!exists) return completion(fail(ImageError::of(GeneralError::pictureNotExists)));
    completion(std::shared_ptr<ImageFolder>(std::make_shared<WebcamGroup>(shared_from_this(), group)));
}

}  // namespace pp
