#pragma once

// The network thread: one thread with a GMainContext of its own on which every libsoup session of
// the container runs. Work is handed to it with `invoke`; results travel back to the main queue.
//
// Threads: `invoke` may be called from any thread; the tasks run on the network thread, in order
// of submission.

#include <glib.h>

#include <functional>
#include <memory>
#include <thread>

namespace pp {

class NetworkThread {
public:
    NetworkThread();
    ~NetworkThread();
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    // The one thread shared by all sessions of the process, started on first use.
    static std::shared_ptr<NetworkThread> shared();

    // Runs the task on the network thread (immediately when called from it).
    void invoke(std::function<void()> task);
    // Runs the task on the network thread later, also when called from it.
    void post(std::function<void()> task);
    // Runs the task on the network thread and waits for it. Must not be called from the thread.
    void invokeAndWait(const std::function<void()>& task);

    GMainContext* context() const { return m_context; }
    bool isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }

private:
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
};

}  // namespace pp
