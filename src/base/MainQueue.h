#pragma once

// The main queue is the GLib main context of the main thread. Every answer to the page, every
// local-server callback and every notification is delivered here.

#include <chrono>
#include <functional>

namespace pp::mainqueue {

using Task = std::function<void()>;

// Schedules the task on the main context; it never runs inside the caller, even on the main thread.
// Callable from any thread.
void post(Task task);

// Schedules the task to run once after the delay. Callable from any thread.
void postAfter(std::chrono::milliseconds delay, Task task);

// True on the thread that owns the default main context (the thread that called `markMainThread`).
bool isMainThread();

// Records the calling thread as the main thread. Called once at start-up (and by tests).
void markMainThread();

// Runs the default main context until `done` returns true or the timeout passes. For tests and
// command-line tools that have no GTK main loop. Returns the last value of `done`.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace pp::mainqueue
