#pragma once

// The user's photo catalogue (a Shotwell or digiKam library) as the image library's photo source:
// its albums (smart albums, years with their events, folders, the tag tree) as folders, the
// catalogue's pictures as pictures, with the identifier prefix of the platform photo library.
//
// The catalogue is only read once the user agreed (asked once, the answer kept in the settings)
// and only ever from a private copy (see ShotwellLibrary and DigikamLibrary). Lookups and listings answer from the
// last good read; while Shotwell writes, that read stays in use and the next one follows once
// the write is over. A file monitor on the library's folder notices changes: about a second
// after the last one the catalogue is read again and compared with the last read, and the root
// change notification and the current folder watch fire where something changed.
//
// Threads: construction, `requestConsent`, `startMonitoring` and watches on the main thread;
// lookups and reads on any thread (reads block their thread, so the library's worker pool or the
// picture web object's work queue runs them).

#include "core/catalogues/ShotwellLibrary.h"
#include "core/images/ImageSource.h"

#include <vector>

#include <gio/gio.h>

#include "base/GObjectPtr.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace pp {

class ImageLibraryContext;

// The user's answer about a catalogue, with the platform photo library's status numbers.
enum class CatalogueConsent : int64_t { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

// Asks the user whether the container may show the catalogue named `catalogueName`; the answer
// is true (allowed) or false (refused), or none when nobody could be asked. Called on the main
// thread; answers once, on the main thread.
using ConsentAsker =
    std::function<void(const std::string& catalogueName, std::function<void(std::optional<bool>)> answer)>;

class PhotoCatalogueSource : public ImageSource, public std::enable_shared_from_this<PhotoCatalogueSource> {
public:
    // Changes are read again this long after the last change the monitor reported: Shotwell
    // writes an import or an edit in several transactions close together, and the read that
    // follows must still come within a second of the change.
    static constexpr int kSettleMilliseconds = 750;

    // A Shotwell library.
    static std::shared_ptr<PhotoCatalogueSource> create(std::shared_ptr<ImageLibraryContext> context,
                                                        std::filesystem::path database, ConsentAsker asker);
    static std::shared_ptr<PhotoCatalogueSource> create(std::shared_ptr<ImageLibraryContext> context,
                                                        std::unique_ptr<PhotoCatalogueReader> library,
                                                        ConsentAsker asker);
    // Where readers keep their private copies.
    static std::filesystem::path scratchDirectory(const ImageLibraryContext& context);
    ~PhotoCatalogueSource() override;

    std::string prefix() const override;
    void rootItems(RootFoldersCompletion completion) override;
    void image(const std::string& identifier, ImageLookup completion) override;
    void folder(const std::string& identifier, FolderLookup completion) override;

    CatalogueConsent consent() const;
    // Asks the user when they were never asked and the catalogue can be read.
    void requestConsent();
    // Asks the user again, whatever they answered before (the user changes their mind from the
    // application menu). Nothing happens while a question is open or the catalogue cannot be read.
    void askAgain();
    // The catalogue's application ("Shotwell").
    std::string catalogueName() const;
    // Watches the library's folder for changes.
    void startMonitoring();

    // The last good read; reads now (on the calling thread) when there is none yet. None without
    // consent or when the catalogue cannot be read.
    std::shared_ptr<const PhotoCatalogue> catalogue();
    // Reads the catalogue again on the calling thread and, when it differs from the last read,
    // tells the listeners on the main thread. False when no new read could be made (Shotwell is
    // writing, the copy stayed torn, the schema is unknown).
    bool refresh();

    using ChangeListener = std::function<void(const PhotoCatalogue& before, const PhotoCatalogue& after)>;
    // Listeners run on the main thread after a read that changed something.
    int addChangeListener(ChangeListener listener);
    void removeChangeListener(int token);

    // The icon every album shows: one file in the icons folder, drawn the first time it is asked
    // for (and again if the file went away). None when it cannot be written.
    std::optional<std::filesystem::path> albumIcon();

    PhotoCatalogueReader& library() { return *m_library; }
    const std::shared_ptr<ImageLibraryContext>& context() const { return m_context; }

private:
    PhotoCatalogueSource(std::shared_ptr<ImageLibraryContext> context, std::unique_ptr<PhotoCatalogueReader> library,
                         ConsentAsker asker);
    std::string consentKey() const;
    void ask();
    static void changed(GFileMonitor*, GFile* file, GFile*, GFileMonitorEvent event, gpointer self);
    static gboolean settled(gpointer self);
    void scheduleRead();

    std::shared_ptr<ImageLibraryContext> m_context;
    std::unique_ptr<PhotoCatalogueReader> m_library;
    ConsentAsker m_asker;
    bool m_asking = false;  // main thread

    std::mutex m_readMutex;  // one read at a time
    mutable std::mutex m_mutex;
    std::shared_ptr<const PhotoCatalogue> m_catalogue;
    std::map<int, ChangeListener> m_listeners;  // main thread
    int m_nextListener = 1;

    std::mutex m_iconMutex;

    GObjectPtr<GFileMonitor> m_monitor;
    gulong m_signal = 0;
    guint m_settleTimer = 0;
};

// The photo catalogue source for the first readable or unreadable library among the candidates,
// or none when there is no library at all.
std::shared_ptr<PhotoCatalogueSource> makePhotoCatalogueSource(std::shared_ptr<ImageLibraryContext> context,
                                                               const std::vector<std::filesystem::path>& candidates,
                                                               ConsentAsker asker);

// The same for digiKam: the library the first existing digikamrc among `configCandidates` names
// (an SQLite library only), or none.
std::shared_ptr<PhotoCatalogueSource> makeDigikamCatalogueSource(
    std::shared_ptr<ImageLibraryContext> context, const std::vector<std::filesystem::path>& configCandidates,
    ConsentAsker asker);

}  // namespace pp
