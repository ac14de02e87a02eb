/*
 * Passes streamed body bytes from a producer to a connection through one locked buffer. write
 * appends the bytes and either releases the producer at once or parks its ReadyForMore until
 * deliver hands the bytes to a waiting taker. finish, fail and cancel each record an end only if
 * none is set, and every callback runs after the lock is released.
 */
#include "core/server/BodyStream.h"

#include <utility>

namespace pp {

void BodyStream::write(std::string bytes, ReadyForMore readyForMore) {
    std::unique_lock lock(m_mutex);
    // Once the body has ended, new bytes are dropped, but the producer is still released so its
    // callback fires exactly once.
    if (m_end != End::none) {
        lock.unlock();
        readyForMore();
        return;
    }
    if (m_waiting.empty()) {
        m_waiting = std::move(bytes);
    } else {
        m_waiting += bytes;
    }
    // With 1.5 MiB waiting, the size is at least kHighWater (1 MiB), so readyForMore is parked
    // until a taker takes the bytes or cancel runs.
    if (m_waiting.size() < kHighWater) {
        deliver(lock);
        readyForMore();
        return;
    }
    m_readyForMore = std::move(readyForMore);
    deliver(lock);
}

void BodyStream::finish() {
    std::unique_lock lock(m_mutex);
    // The first end wins, so a later finish or fail never overwrites a cancellation.
    if (m_end == End::none) m_end = End::finished;
    deliver(lock);
}

void BodyStream::fail() {
    std::unique_lock lock(m_mutex);
    if (m_end == End::none) m_end = End::failed;
    deliver(lock);
}

bool BodyStream::isCancelled() const {
    std::lock_guard lock(m_mutex);
    return m_end == End::cancelled;
}

void BodyStream::onCancel(std::function<void()> handler) {
    std::unique_lock lock(m_mutex);
    // Before cancellation the handler is only stored, replacing any earlier one.
    if (m_end != End::cancelled) {
        m_cancelHandler = std::move(handler);
        return;
    }
    lock.unlock();
    handler();
}

void BodyStream::take(Taker taker) {
    std::unique_lock lock(m_mutex);
    m_taker = std::move(taker);
    deliver(lock);
}

void BodyStream::cancel() {
    std::unique_lock lock(m_mutex);
    if (m_end != End::none) return;
    m_end = End::cancelled;
    // Waiting bytes are discarded. The cancel handler, the parked producer and the waiting taker
    // are then each called outside the lock.
    m_waiting.clear();
    auto taker = std::exchange(m_taker, nullptr);
    auto ready = std::exchange(m_readyForMore, nullptr);
    auto handler = std::exchange(m_cancelHandler, nullptr);
    lock.unlock();
    if (handler) handler();
    if (ready) ready();
    if (taker) taker(Piece{{}, End::cancelled});
}

// Hands what waits to a waiting taker, and lets a held-back producer go on. Always unlocks.
void BodyStream::deliver(std::unique_lock<std::mutex>& lock) {
    // Nothing is handed over unless a taker waits and there are bytes or an end to report.
    if (!m_taker || (m_waiting.empty() && m_end == End::none)) {
        lock.unlock();
        return;
    }
    Piece piece{std::exchange(m_waiting, {}), m_end};
    auto taker = std::exchange(m_taker, nullptr);
    auto ready = std::exchange(m_readyForMore, nullptr);
    lock.unlock();
    // The producer is released before the taker runs.
    if (ready) ready();
    taker(std::move(piece));
}

}  // namespace pp
