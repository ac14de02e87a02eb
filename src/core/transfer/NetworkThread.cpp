#include "core/transfer/NetworkThread.h"

#include <condition_variable>
#include <mutex>

namespace pp {
namespace {

using Task = std::function<void()>;

gboolean runTask(gpointer data) {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
}

void destroyTask(gpointer data) {
    delete static_cast<Task*>(data);
}

}  // namespace

NetworkThread::NetworkThread() : m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE)) {
    m_thread = std::thread([this] {
        g_main_context_push_thread_default(m_context);
        g_main_loop_run(m_loop);
        // Let sources that were already dispatched finish their clean-up.
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_main_context_pop_thread_default(m_context);
    });
}

NetworkThread::~NetworkThread() {
    post([loop = m_loop] { g_main_loop_quit(loop); });
    if (m_thread.joinable()) {
        if (isCurrent()) {
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

std::shared_ptr<NetworkThread> NetworkThread::shared() {
    // Kept for the life of the process: sessions and their pending callbacks outlive any owner.
    static auto* thread = new std::shared_ptr<NetworkThread>(std::make_shared<NetworkThread>());
    return *thread;
}

void NetworkThread::invoke(std::function<void()> task) {
    if (isCurrent()) {
        task();
        return;
    }
    post(std::move(task));
}

void NetworkThread::post(std::function<void()> task) {
    // An explicit source rather than g_main_context_invoke_full: that one runs the task on the
    // calling thread whenever it can acquire the context, for example before the loop started.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runTask, new Task(std::move(task)), destroyTask);
    g_source_attach(source, m_context);
    g_source_unref(source);
}

void NetworkThread::invokeAndWait(const std::function<void()>& task) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    invoke([&] {
        task();
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_one();
    });
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
}

}  // namespace pp
