/*
 * Builds a responder's shared state and, when the last copy releases it, logs a call that was
 * never fulfilled or rejected.
 */
#include "core/bridge/Responder.h"

#include "base/Log.h"

namespace pp {

Responder::State::State(WebRequest request, std::shared_ptr<const std::string> callName)
    : request(std::move(request)), callName(std::move(callName)) {}

Responder::State::~State() {
    if (!settled.load(std::memory_order_relaxed)) {
        log::debug("Call {} ended without an answer", callName ? *callName : std::string("(unnamed)"));
    }
}

// The state keeps a copy without the parameter text.
Responder::Responder(const WebRequest& request, std::shared_ptr<const std::string> callName)
    : m_state(std::make_shared<State>(request.withoutData(), std::move(callName))) {}

}  // namespace pp
