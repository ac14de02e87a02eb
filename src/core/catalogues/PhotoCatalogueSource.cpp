/*
 * Connects a catalogue reader to the image library. It keeps the user's consent in the settings,
 * holds the last good read under m_mutex, and turns that read's albums and pictures into
 * PhotoCatalogueFolder and PhotoCatalogueImage objects. Reads run one at a time under m_readMutex,
 * on worker threads once a GIO file monitor and a GLib timeout on the main loop report that the
 * library settled. After each read that replaced an earlier one, the main queue posts the root
 * change when the roots' digest differs and calls every change listener with both reads. Callbacks
 * hold weak pointers, so a destroyed source ignores late answers.
 */
#include "core/catalogues/PhotoCatalogueSource.h"

#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/NotificationCenter.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "core/catalogues/DigikamLibrary.h"
#include "core/catalogues/PhotoCatalogueFolder.h"
#include "core/catalogues/PhotoCatalogueImage.h"
#include "core/images/ImageIdentifier.h"
#include "core/images/ImageLibrary.h"
#include "core/images/ImageLibraryContext.h"

namespace pp {

std::shared_ptr<PhotoCatalogueSource> PhotoCatalogueSource::create(std::shared_ptr<ImageLibraryContext> context,
                                                                   std::filesystem::path database, ConsentAsker asker) {
    // Builds the reader for that database file, keeping its private copy under the scratch
    // directory.
    auto library = std::make_unique<ShotwellLibrary>(std::move(database), scratchDirectory(*context));
    return create(std::move(context), std::move(library), std::move(asker));
}

std::shared_ptr<PhotoCatalogueSource> PhotoCatalogueSource::create(std::shared_ptr<ImageLibraryContext> context,
                                                                   std::unique_ptr<PhotoCatalogueReader> library,
                                                                   ConsentAsker asker) {
    // The constructor is private, so make_shared cannot reach it. The object must still be owned
    // by a shared_ptr, because shared_from_this is used throughout.
    return std::shared_ptr<PhotoCatalogueSource>(
        new PhotoCatalogueSource(std::move(context), std::move(library), std::move(asker)));
}

std::filesystem::path PhotoCatalogueSource::scratchDirectory(const ImageLibraryContext& context) {
    return context.configuration().temporaryDirectory / "catalogues";
}

PhotoCatalogueSource::PhotoCatalogueSource(std::shared_ptr<ImageLibraryContext> context,
                                           std::unique_ptr<PhotoCatalogueReader> library, ConsentAsker asker)
    : m_context(std::move(context)), m_library(std::move(library)), m_asker(std::move(asker)) {}

PhotoCatalogueSource::~PhotoCatalogueSource() {
    // The pending timeout and the signal handler both hold the raw this pointer, so both are
    // removed before the object goes away.
    if (m_settleTimer) g_source_remove(m_settleTimer);
    if (m_monitor) {
        g_signal_handler_disconnect(m_monitor.get(), m_signal);
        g_file_monitor_cancel(m_monitor.get());
    }
}

std::string PhotoCatalogueSource::prefix() const {
    return identifier::kPhotoKitSourcePrefix;
}

std::string PhotoCatalogueSource::consentKey() const {
    return "VQPhotoCatalogueConsent-" + m_library->libraryKey();
}

CatalogueConsent PhotoCatalogueSource::consent() const {
    // An unreadable library is restricted whatever answer is stored, so askAgain does nothing for
    // it.
    if (!m_library->isReadable()) return CatalogueConsent::restricted;
    auto* settings = m_context->configuration().settings;
    // Without a settings store nothing is remembered and the state stays notDetermined. Any stored
    // value other than the authorized or denied numbers, 3 and 2, also reads as notDetermined.
    const int64_t stored = settings ? settings->integerValue(consentKey()) : 0;
    if (stored == static_cast<int64_t>(CatalogueConsent::authorized)) return CatalogueConsent::authorized;
    if (stored == static_cast<int64_t>(CatalogueConsent::denied)) return CatalogueConsent::denied;
    return CatalogueConsent::notDetermined;
}

void PhotoCatalogueSource::requestConsent() {
    if (consent() != CatalogueConsent::notDetermined) return;
    ask();
}

void PhotoCatalogueSource::askAgain() {
    if (consent() == CatalogueConsent::restricted) return;
    ask();
}

std::string PhotoCatalogueSource::catalogueName() const {
    return m_library->applicationName();
}

void PhotoCatalogueSource::ask() {
    // One question at a time: asking again while the user still decides would stack them up.
    if (!m_asker || m_asking) return;
    m_asking = true;
    std::weak_ptr<PhotoCatalogueSource> weak = shared_from_this();
    // The answer may come after the source is gone; the weak pointer then drops it.
    m_asker(m_library->applicationName(), [weak](std::optional<bool> allowed) {
        auto self = weak.lock();
        if (!self) return;
        self->m_asking = false;
        // No answer stores nothing and leaves the state as it was; since m_asking is already
        // cleared, a later request may ask again.
        if (!allowed) return;
        if (auto* settings = self->m_context->configuration().settings) {
            const auto state = *allowed ? CatalogueConsent::authorized : CatalogueConsent::denied;
            settings->setInteger(self->consentKey(), static_cast<int64_t>(state));
        }
        if (!*allowed) {
            // Nothing read before the refusal is handed out afterwards.
            std::lock_guard lock(self->m_mutex);
            self->m_catalogue.reset();
        }
        log::info("Photo catalogue {}: access {}", self->m_library->database().string(),
                  *allowed ? "allowed" : "refused");
        // Posted after every definite answer, so the root list is rebuilt to show or drop the
        // folders.
        self->m_context->notifications().post(kImageLibraryRootItemsDidChange);
    });
}

std::shared_ptr<const PhotoCatalogue> PhotoCatalogueSource::catalogue() {
    if (consent() != CatalogueConsent::authorized) return nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_catalogue) return m_catalogue;
    }
    if (consent() != CatalogueConsent::authorized) return nullptr;
    // refresh blocks the calling thread. When it fails for any reason but an unknown schema
    // nothing is stored, the result below is null, and the next call tries again.
    refresh();
    std::lock_guard lock(m_mutex);
    return m_catalogue;
}

bool PhotoCatalogueSource::refresh() {
    if (consent() != CatalogueConsent::authorized) return false;
    // m_readMutex keeps two threads from copying and reading the library at once. m_mutex is held
    // only for the pointer swap, so lookups are not held up by a read.
    std::lock_guard readLock(m_readMutex);
    auto read = m_library->read();
    if (!read) {
        if (read.error() == PhotoCatalogueReadError::unknownSchema) {
            // Nothing is listed rather than something guessed.
            std::lock_guard lock(m_mutex);
            // An empty catalogue rather than null, so catalogue() stops reading again on every
            // call until a later refresh succeeds.
            m_catalogue = std::make_shared<const PhotoCatalogue>();
        }
        // Other failures keep the previous read in place.
        return false;
    }
    std::shared_ptr<const PhotoCatalogue> before;
    {
        std::lock_guard lock(m_mutex);
        before = std::move(m_catalogue);
        m_catalogue = read.value();
    }
    // The first read has nothing to compare with and tells nobody; settled posts the root change
    // for that case.
    if (!before) return true;
    std::weak_ptr<PhotoCatalogueSource> weak = shared_from_this();
    // Both reads travel with the job, so listeners still compare the right pair if another refresh
    // replaced m_catalogue in the meantime.
    mainqueue::post([weak, before, after = read.value()] {
        auto self = weak.lock();
        if (!self) return;
        if (before->rootsDigest() != after->rootsDigest()) {
            self->m_context->notifications().post(kImageLibraryRootItemsDidChange);
        }
        // A listener may remove itself (a watch replaced by another); go through a copy.
        auto listeners = self->m_listeners;
        for (auto& [token, listener] : listeners) listener(*before, *after);
    });
    return true;
}

int PhotoCatalogueSource::addChangeListener(ChangeListener listener) {
    // Tokens start at 1 and only grow, so a removed token is not handed out again. Nothing is
    // locked here, so this runs on the main thread only.
    const int token = m_nextListener++;
    m_listeners.emplace(token, std::move(listener));
    return token;
}

void PhotoCatalogueSource::removeChangeListener(int token) {
    // Erasing an unknown or already removed token does nothing.
    m_listeners.erase(token);
}

void PhotoCatalogueSource::startMonitoring() {
    // Calling again once a monitor exists does nothing.
    if (m_monitor) return;
    auto directory = GObjectPtr<GFile>::adopt(g_file_new_for_path(m_library->folder().c_str()));
    GErrorHolder error;
    m_monitor = GObjectPtr<GFileMonitor>::adopt(
        g_file_monitor_directory(directory.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, error.out()));
    if (!m_monitor) {
        log::error("Cannot watch photo catalogue {}: {}", m_library->folder().string(),
                   error ? error.message() : "unknown error");
        return;
    }
    // this is passed raw; the destructor disconnects the handler before the object is freed.
    m_signal = g_signal_connect(m_monitor.get(), "changed", G_CALLBACK(&PhotoCatalogueSource::changed), this);
}

void PhotoCatalogueSource::changed(GFileMonitor*, GFile* file, GFile*, GFileMonitorEvent event, gpointer self) {
    // Attribute-only changes do not alter content and are ignored.
    if (event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED) return;
    GCharPtr name(file ? g_file_get_basename(file) : nullptr);
    auto* source = static_cast<PhotoCatalogueSource*>(self);
    const std::string database = source->m_library->database().filename().string();
    // The database, its journal and its log; Shotwell's thumbnails and backups do not count.
    if (!name || !startsWith(name.get(), database)) return;
    // For a database named photo.db, both photo.db-wal and photo.db-journal pass the prefix test.
    source->scheduleRead();
}

void PhotoCatalogueSource::scheduleRead() {
    // Each change pushes the read back, so a burst of writes is read once, after it settled.
    if (m_settleTimer) g_source_remove(m_settleTimer);
    // With the 750 ms pause, changes at 0, 500 and 900 ms lead to a single read at 1650 ms.
    m_settleTimer = g_timeout_add(kSettleMilliseconds, &PhotoCatalogueSource::settled, this);
}

gboolean PhotoCatalogueSource::settled(gpointer data) {
    auto* source = static_cast<PhotoCatalogueSource*>(data);
    // Cleared first: returning G_SOURCE_REMOVE ends this timeout, and the destructor must not
    // remove it a second time.
    source->m_settleTimer = 0;
    std::weak_ptr<PhotoCatalogueSource> weak = source->shared_from_this();
    // The read blocks, so it goes to the work pool, and only the weak pointer crosses threads.
    source->m_context->workPool()->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->m_library->writeInProgress()) {
            // Shotwell is still writing: the last read stays in use and the next one is tried
            // after another pause (the journal's removal also reports a change).
            mainqueue::post([weak] {
                if (auto again = weak.lock()) again->scheduleRead();
            });
            return;
        }
        bool hadRead = false;
        {
            std::lock_guard lock(self->m_mutex);
            hadRead = self->m_catalogue != nullptr;
        }
        // The first good read after Shotwell held the library at start-up brings the folders.
        if (self->refresh() && !hadRead) {
            mainqueue::post(
                [context = self->m_context] { context->notifications().post(kImageLibraryRootItemsDidChange); });
        }
    });
    return G_SOURCE_REMOVE;
}

void PhotoCatalogueSource::rootItems(RootFoldersCompletion completion) {
    // Each state without consent maps to its own error; only authorized goes on to list.
    switch (consent()) {
        case CatalogueConsent::authorized: break;
        case CatalogueConsent::restricted:
            return completion(fail(ImageError::of(GeneralError::pictureAuthorizationRestricted)));
        case CatalogueConsent::denied:
            return completion(fail(ImageError::of(GeneralError::pictureAuthorizationDenied)));
        case CatalogueConsent::notDetermined:
            return completion(fail(ImageError::of(GeneralError::pictureAuthorizationNotDetermined)));
    }
    std::vector<std::shared_ptr<ImageFolder>> folders;
    // With no read available, the completion gets an empty list rather than an error.
    if (auto current = catalogue()) {
        for (auto root : current->roots) {
            const auto& album = current->albums[root];
            folders.push_back(
                std::make_shared<PhotoCatalogueFolder>(shared_from_this(), album.localIdentifier, album.title));
        }
    }
    completion(std::move(folders));
}

std::optional<std::filesystem::path> PhotoCatalogueSource::albumIcon() {
    // Albums differ only by name, so they share one plain icon rather than each having its own
    // copy; a listing of the roots then costs no drawing and no file per album.
    const auto file = m_context->iconsDirectory() / "photo-catalogue-album.png";
    // The mutex keeps two threads from writing the same file at once; the static makes the drawing
    // only once per process.
    std::lock_guard lock(m_iconMutex);
    std::error_code error;
    if (std::filesystem::is_regular_file(file, error)) return file;
    static const std::string drawn = generatedFolderIcon();
    // An empty drawing means there is no icon at all.
    if (drawn.empty()) return std::nullopt;
    // A failure to create the folder is ignored here; the write then fails and gives none.
    std::filesystem::create_directories(file.parent_path(), error);
    if (!writeFileAtomically(file, drawn)) return std::nullopt;
    return file;
}

void PhotoCatalogueSource::image(const std::string& identifier, ImageLookup completion) {
    const auto components = identifier::split(identifier);
    // Picture identifiers are prefix, date and local identifier, so fewer than three parts cannot
    // name a picture.
    if (components.size() < 3) return completion(fail(ImageError::of(GeneralError::pictureNotExists)));
    auto current = catalogue();
    // Everything from the third part on is joined back into the local identifier, as
    // PhotoCatalogueImage::identifier built it.
    const auto* picture = current ? current->picture(identifier::joinFrom(components, 2)) : nullptr;
    if (!picture) return completion(fail(ImageError::of(GeneralError::pictureNotExists)));
    // The picture is copied into the image, so the image stays usable after a later read replaces
    // the catalogue.
    completion(std::shared_ptr<Image>(std::make_shared<PhotoCatalogueImage>(m_context, *picture)));
}

void PhotoCatalogueSource::folder(const std::string& identifier, FolderLookup completion) {
    const auto components = identifier::split(identifier);
    // A folder identifier needs the prefix and at least one more part; everything from the second
    // part on is the album's local identifier.
    if (components.size() < 2) return completion(fail(ImageError::of(GeneralError::pictureNotExists)));
    auto current = catalogue();
    const auto* album = current ? current->album(identifier::joinFrom(components, 1)) : nullptr;
    // Every folder this source lists resolves again (years and tag parents too); one that is gone
    // since is missing.
    if (!album) return completion(fail(ImageError::of(GeneralError::pictureNotExists)));
    completion(std::shared_ptr<ImageFolder>(
        std::make_shared<PhotoCatalogueFolder>(shared_from_this(), album->localIdentifier, album->title)));
}

std::shared_ptr<PhotoCatalogueSource> makePhotoCatalogueSource(std::shared_ptr<ImageLibraryContext> context,
                                                               const std::vector<std::filesystem::path>& candidates,
                                                               ConsentAsker asker) {
    // Candidates are tried in order and the first regular file wins. The error_code overload makes
    // an unreachable path count as absent instead of throwing.
    for (const auto& candidate : candidates) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(candidate, error)) continue;
        log::info("Photo catalogue: Shotwell library {}", candidate.string());
        return PhotoCatalogueSource::create(std::move(context), candidate, std::move(asker));
    }
    return nullptr;
}

std::shared_ptr<PhotoCatalogueSource> makeDigikamCatalogueSource(
    std::shared_ptr<ImageLibraryContext> context, const std::vector<std::filesystem::path>& configCandidates,
    ConsentAsker asker) {
    for (const auto& config : configCandidates) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(config, error)) continue;
        auto database = digikamDatabaseFromConfig(config);
        // A config that names no database, or names one that is missing, moves on to the next
        // candidate.
        if (!database || !std::filesystem::is_regular_file(*database, error)) continue;
        log::info("Photo catalogue: digiKam library {}", database->string());
        auto library = std::make_unique<DigikamLibrary>(*database, PhotoCatalogueSource::scratchDirectory(*context));
        return PhotoCatalogueSource::create(std::move(context), std::move(library), std::move(asker));
    }
    return nullptr;
}

}  // namespace pp
