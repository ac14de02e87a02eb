/*
 * Runs tasks on GLib's default main context: each task is moved into a heap `Task` attached to an
 * idle or timeout source that runs it once and then frees it. The main thread is the one that
 * initialises statics until `markMainThread` records another. `runUntil` turns the context by hand
 * against a deadline.
 */
#include "base/MainQueue.h"

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>

namespace pp::mainqueue {
namespace {

std::atomic<std::thread::id> g_mainThread{std::this_thread::get_id()};

gboolean runTask(gpointer data) {
    (*static_cast<Task*>(data))();
    // The source is removed after one run, and GLib then calls `destroyTask` to free the task.
    return G_SOURCE_REMOVE;
}

void destroyTask(gpointer data) {
    delete static_cast<Task*>(data);
}

void attach(GSource* source, Task task) {
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runTask, new Task(std::move(task)), destroyTask);
    g_source_attach(source, g_main_context_default());
    // The context holds its own reference once attached; dropping ours lets the source go when it
    // is removed.
    g_source_unref(source);
}

}  // namespace

void post(Task task) {
    attach(g_idle_source_new(), std::move(task));
}

void postAfter(std::chrono::milliseconds delay, Task task) {
    attach(g_timeout_source_new(static_cast<guint>(delay.count())), std::move(task));
}

bool isMainThread() {
    return std::this_thread::get_id() == g_mainThread.load();
}

void markMainThread() {
    g_mainThread = std::this_thread::get_id();
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // Monotonic time is in microseconds; for example, a 2000 ms timeout gives a deadline 2,000,000
    // later.
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout.count()) * 1000;
    GMainContext* context = g_main_context_default();
    while (!done()) {
        if (g_get_monotonic_time() >= deadline) return done();
        // A short timer keeps the iteration from blocking past the deadline.
        GSource* tick = g_timeout_source_new(10);
        g_source_set_callback(
            tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, context);
        // This call blocks until a source is ready; the 10 ms tick bounds that wait.
        g_main_context_iteration(context, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    return true;
}

}  // namespace pp::mainqueue
