#pragma once

// The answering half of one bridge call, handed to a bound handler (FunctionBinder.h).
//
// A handler answers now or keeps a copy and answers later, from any thread: `fulfill` and `reject`
// are the call's result, `notify` sends an additional answer through the page's extra callback
// (progress, repeated notifications) and may come any number of times first. Copies share the
// call; when the last copy goes, the page's callbacks are removed, which settles the call on the
// page's side whether or not it was answered. A call whose responders all went without a result
// is logged, so a forgotten answer shows up in the debug log.
//
// A responder costs one allocation per call; copying one is a reference count, not a copy of the
// request.

#include "core/bridge/WebRequest.h"

#include <atomic>
#include <memory>
#include <string>

namespace pp {

class Responder {
public:
    // `callName` is "object.function", for the log.
    Responder(const WebRequest& request, std::shared_ptr<const std::string> callName);

    void fulfill() const {
        settle();
        m_state->request.fulfill();
    }
    template <typename T>
    void fulfill(const T& value) const {
        settle();
        m_state->request.fulfill(value);
    }
    template <typename T>
    void reject(const T& value) const {
        settle();
        m_state->request.reject(value);
    }
    void notify() const { m_state->request.handleAdditional(); }
    template <typename T>
    void notify(const T& value) const {
        m_state->request.handleAdditional(value);
    }

    // True once `fulfill` or `reject` was called on any copy.
    bool isSettled() const { return m_state->settled.load(std::memory_order_relaxed); }

    // Marks the call as answered without sending anything: the dispatcher answers a handler that
    // failed.
    void settle() const { m_state->settled.store(true, std::memory_order_relaxed); }

private:
    struct State {
        State(WebRequest request, std::shared_ptr<const std::string> callName);
        ~State();
        WebRequest request;
        std::shared_ptr<const std::string> callName;
        std::atomic<bool> settled{false};
    };
    std::shared_ptr<State> m_state;
};

}  // namespace pp
