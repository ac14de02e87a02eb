#pragma once

// Carries the server's completion for one request and the headers to add to its answer.
// Answer in two steps: `addHeaders(to:)`, then `complete(...)`. The first completion wins; later
// ones are ignored. A handler that is dropped without an answer answers 500, so no request of
// the page stays open. Callable from any thread.

#include "core/server/HttpTypes.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pp {

// The fixed cross-origin origin that the answers allow while debugging is enabled (for the web
// app's developers, who serve their work on that origin).
inline constexpr const char* kCrossOrigin = "http://127.0.0.1:8080";

// Whether answers grant the fixed cross-origin origin access. Without debugging no other origin
// may read what the local server answers, so the headers are left out (and taken out of what a
// callback copied from elsewhere, such as a proxied remote answer).
enum class CrossOriginAccess { refused, debugging };

class ResponseHandler {
public:
    using Completion = std::function<void(std::optional<ServerResponse>)>;

    explicit ResponseHandler(Completion completion, CrossOriginAccess access = CrossOriginAccess::refused);
    ~ResponseHandler();
    ResponseHandler(const ResponseHandler&) = delete;
    ResponseHandler& operator=(const ResponseHandler&) = delete;

    // Headers collected before the answer is made (the AJAX proxy's "Set-Cookie" lines).
    void appendHeader(const std::string& name, const std::string& value);
    void setHeader(const std::string& name, const std::string& value);

    // Adds the collected headers to the response, then sets the two cross-origin headers while
    // debugging, or removes them otherwise.
    void addHeaders(ServerResponse& response) const;

    // Sends the answer; none means the server's own error answer (500).
    void complete(std::optional<ServerResponse> response);
    // addHeaders + complete in one step.
    void respond(ServerResponse response);

    bool isCompleted() const { return m_completed.load(); }

private:
    Completion m_completion;
    CrossOriginAccess m_access;
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<std::string>> m_addedHeaders;
    std::atomic<bool> m_completed{false};
};

}  // namespace pp
