#pragma once

// A small pool of worker threads that runs tasks concurrently (the image library's stand-in for a
// global concurrent queue), and `SerialStrand`, which runs the tasks given to it one at a time on
// such a pool. Any thread may enqueue. Tasks still queued when the pool goes run before it ends.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pp {

class WorkPool {
public:
    explicit WorkPool(unsigned threadCount);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    void async(std::function<void()> task);

private:
    // Shared with the threads, so that the last owner of the pool may drop it from a pool task.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::vector<std::thread> m_threads;
};

// Runs tasks in order, at most one at a time, on a pool. Cheap enough to have one per picture.
class SerialStrand : public std::enable_shared_from_this<SerialStrand> {
public:
    explicit SerialStrand(std::shared_ptr<WorkPool> pool) : m_pool(std::move(pool)) {}
    void async(std::function<void()> task);

private:
    void drain();

    std::shared_ptr<WorkPool> m_pool;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    bool m_running = false;
};

}  // namespace pp
