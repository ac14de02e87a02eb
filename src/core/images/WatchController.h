#pragma once

// Watching one folder at a time. `DirectoryWatcher` reports changes of a directory's entries
// through a GFileMonitor, once per batch of changes; `WatchController` holds the one current
// watcher of the process, and a new watch request replaces (and so ends) the previous one.
//
// Threads: main thread only; changes are reported on the main thread.

#include <gio/gio.h>

#include "base/GObjectPtr.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace pp {

class Watcher {
public:
    virtual ~Watcher() = default;
};

class DirectoryWatcher : public Watcher {
public:
    using Handler = std::function<void(DirectoryWatcher&)>;

    // None when the directory cannot be watched.
    static std::unique_ptr<DirectoryWatcher> create(const std::filesystem::path& directory, Handler handler);
    ~DirectoryWatcher() override;

    const std::filesystem::path& directory() const { return m_directory; }

private:
    DirectoryWatcher(std::filesystem::path directory, Handler handler);
    static void changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer self);
    static gboolean fire(gpointer self);

    std::filesystem::path m_directory;
    Handler m_handler;
    GObjectPtr<GFileMonitor> m_monitor;
    gulong m_signal = 0;
    guint m_pendingReport = 0;
};

class WatchController {
public:
    static WatchController& shared();

    // Replaces the current watcher by one for the directory; the handler runs after each batch.
    void watchDirectory(const std::filesystem::path& directory, std::function<void()> handler);
    // Replaces the current watcher by the given one (a source's own kind of watcher).
    void watch(std::unique_ptr<Watcher> watcher);
    // Ends the current watch.
    void stop() { m_currentWatcher.reset(); }
    Watcher* currentWatcher() const { return m_currentWatcher.get(); }

private:
    std::unique_ptr<Watcher> m_currentWatcher;
};

}  // namespace pp
