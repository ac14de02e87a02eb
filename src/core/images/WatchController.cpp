/*
 * Turns a directory's entry changes, reported by a GFileMonitor, into one handler call per 100 ms
 * batch, and keeps one process-wide current watcher. The monitor's "changed" signal reaches
 * `changed` with the raw watcher as user data; `changed` arms one timeout, and `fire` clears it
 * and runs the handler. `WatchController` destroys the old watcher before it takes a new one.
 */
#include "core/images/WatchController.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"

namespace pp {
namespace {
// Changes that arrive within this time are reported together.
constexpr guint kBatchMilliseconds = 100;
}  // namespace

// Returns null when the monitor cannot be made; the half-built watcher is then destroyed, and its
// destructor finds no monitor or timeout to undo.
std::unique_ptr<DirectoryWatcher> DirectoryWatcher::create(const std::filesystem::path& directory, Handler handler) {
    std::unique_ptr<DirectoryWatcher> watcher(new DirectoryWatcher(directory, std::move(handler)));
    GObjectPtr<GFile> file = GObjectPtr<GFile>::adopt(g_file_new_for_path(directory.c_str()));
    GErrorHolder error;
    watcher->m_monitor = GObjectPtr<GFileMonitor>::adopt(
        g_file_monitor_directory(file.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, error.out()));
    if (!watcher->m_monitor) {
        log::error("Cannot watch folder {}: {}", directory.string(), error ? error.message() : "unknown error");
        return nullptr;
    }
    watcher->m_signal =
        g_signal_connect(watcher->m_monitor.get(), "changed", G_CALLBACK(&DirectoryWatcher::changed), watcher.get());
    return watcher;
}

DirectoryWatcher::DirectoryWatcher(std::filesystem::path directory, Handler handler)
    : m_directory(std::move(directory)), m_handler(std::move(handler)) {}

// The pending timeout and the signal both hold the raw pointer, so both are removed here before
// the watcher's memory goes.
DirectoryWatcher::~DirectoryWatcher() {
    if (m_pendingReport) g_source_remove(m_pendingReport);
    if (m_monitor) {
        g_signal_handler_disconnect(m_monitor.get(), m_signal);
        g_file_monitor_cancel(m_monitor.get());
    }
}

// Example: 30 files created within 50 ms arm one timeout and give one handler call; content and
// attribute changes fall to the default case and are dropped.
void DirectoryWatcher::changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer self) {
    auto* watcher = static_cast<DirectoryWatcher*>(self);
    switch (event) {
        case G_FILE_MONITOR_EVENT_CREATED:
        case G_FILE_MONITOR_EVENT_DELETED:
        case G_FILE_MONITOR_EVENT_MOVED_IN:
        case G_FILE_MONITOR_EVENT_MOVED_OUT:
        case G_FILE_MONITOR_EVENT_RENAMED: break;
        default: return;
    }
    if (!watcher->m_pendingReport)
        watcher->m_pendingReport = g_timeout_add(kBatchMilliseconds, &DirectoryWatcher::fire, watcher);
}

gboolean DirectoryWatcher::fire(gpointer self) {
    auto* watcher = static_cast<DirectoryWatcher*>(self);
    // Cleared before the handler runs, so changes during it arm a new batch and the destructor
    // does not remove a source that is already finishing.
    watcher->m_pendingReport = 0;
    // The handler may replace this watcher; nothing of it is touched afterwards.
    auto handler = watcher->m_handler;
    handler(*watcher);
    return G_SOURCE_REMOVE;
}

WatchController& WatchController::shared() {
    static WatchController controller;
    return controller;
}

void WatchController::watchDirectory(const std::filesystem::path& directory, std::function<void()> handler) {
    // The previous watcher goes first, so its requests are released before the new watch starts.
    m_currentWatcher.reset();
    m_currentWatcher =
        DirectoryWatcher::create(directory, [handler = std::move(handler)](DirectoryWatcher&) { handler(); });
}

void WatchController::watch(std::unique_ptr<Watcher> watcher) {
    m_currentWatcher.reset();
    m_currentWatcher = std::move(watcher);
}

}  // namespace pp
