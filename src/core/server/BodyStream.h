#pragma once

// A response body that is sent while it is still being produced: a producer (the AJAX proxy
// reading a remote answer) appends bytes on its own thread, the connection takes them on the
// server thread and writes them out as they come. A producer never runs far ahead of the client:
// once `kHighWater` bytes wait unsent, it is told to go on only after the connection took them.
//
// Threads: every member may be called from any thread. Callbacks run on the thread that caused
// them (the producer's for `take`, the connection's for `ReadyForMore`), never under the lock.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace pp {

class BodyStream {
public:
    static constexpr std::size_t kHighWater = 1024 * 1024;

    enum class End { none, finished, failed, cancelled };
    // The bytes waiting when the connection asked, and whether the body ended after them.
    struct Piece {
        std::string bytes;
        End end = End::none;
    };
    using Taker = std::function<void(Piece)>;
    using ReadyForMore = std::function<void()>;

    // Producer side. `write` calls `readyForMore` exactly once: at once while little waits unsent,
    // otherwise when the connection has taken the bytes or the stream was cancelled.
    void write(std::string bytes, ReadyForMore readyForMore);
    void finish();
    // The body cannot be completed; the connection closes without ending the answer.
    void fail();
    bool isCancelled() const;
    // Called once when the connection gives up on the body (the client went away); at once when
    // that already happened.
    void onCancel(std::function<void()> handler);

    // Connection side. `take` calls `taker` exactly once, as soon as bytes wait or the body ended.
    void take(Taker taker);
    void cancel();

private:
    void deliver(std::unique_lock<std::mutex>& lock);

    mutable std::mutex m_mutex;
    std::string m_waiting;
    End m_end = End::none;
    Taker m_taker;
    ReadyForMore m_readyForMore;
    std::function<void()> m_cancelHandler;
};

}  // namespace pp
