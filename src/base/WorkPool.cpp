/*
 * Workers and the pool share one State through shared_ptr, so a worker can outlive the WorkPool
 * object when the last owner releases it from inside a task. SerialStrand builds ordering on top:
 * it keeps its own queue and schedules at most one drain task on the pool at a time.
 */
#include "base/WorkPool.h"

namespace pp {

WorkPool::WorkPool(unsigned threadCount) {
    // Zero is raised to one thread so queued tasks still run.
    if (threadCount == 0) threadCount = 1;
    for (unsigned i = 0; i < threadCount; ++i) m_threads.emplace_back([state = m_state] { run(state); });
}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    for (auto& thread : m_threads) {
        // A task that dropped the last owner runs on one of these threads; it ends by itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void WorkPool::async(std::function<void()> task) {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->tasks.push_back(std::move(task));
    }
    m_state->wake.notify_one();
}

void WorkPool::run(const std::shared_ptr<State>& state) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            // A worker returns only once stopping is set and the queue is empty, so tasks queued
            // before destruction still run.
            if (state->tasks.empty()) return;
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        task();
    }
}

void SerialStrand::async(std::function<void()> task) {
    bool start = false;
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        // While m_running is set, later calls only queue. drain clears the flag under the same
        // lock when it finds the queue empty, so the next async starts a new drain.
        if (!m_running) {
            m_running = true;
            start = true;
        }
    }
    // The strand keeps itself alive until its queue is empty.
    if (start) m_pool->async([self = shared_from_this()] { self->drain(); });
}

void SerialStrand::drain() {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_mutex);
            if (m_tasks.empty()) {
                m_running = false;
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
}

}  // namespace pp
