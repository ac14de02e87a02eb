/*
 * Collects extra headers for one request's answer under a mutex, merges them with the cross-origin
 * policy into the response, and hands the result to the server's completion at most once. A
 * handler destroyed without an answer completes with none, which the server answers with 500.
 */
#include "core/server/ResponseHandler.h"

#include "base/Log.h"

namespace pp {

ResponseHandler::ResponseHandler(Completion completion, CrossOriginAccess access)
    : m_completion(std::move(completion)), m_access(access) {}

ResponseHandler::~ResponseHandler() {
    if (!m_completed.load()) {
        // The callback went away without answering; the page must not wait forever.
        log::warning("A local request was dropped without an answer; answering 500");
        complete(std::nullopt);
    }
}

void ResponseHandler::appendHeader(const std::string& name, const std::string& value) {
    std::lock_guard lock(m_mutex);
    m_addedHeaders[name].push_back(value);
}

void ResponseHandler::setHeader(const std::string& name, const std::string& value) {
    std::lock_guard lock(m_mutex);
    // Replaces every value collected so far under this exact name, whereas appendHeader keeps them
    // all.
    m_addedHeaders[name] = {value};
}

void ResponseHandler::addHeaders(ServerResponse& response) const {
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [name, values] : m_addedHeaders) {
            for (const auto& value : values) response.headers.add(name, value);
        }
    }
    // Runs after the collected headers are added, so the policy also overrides cross-origin
    // headers that a callback added or copied.
    if (m_access == CrossOriginAccess::debugging) {
        response.headers.set("Access-Control-Allow-Credentials", "true");
        response.headers.set("Access-Control-Allow-Origin", kCrossOrigin);
    } else {
        response.headers.remove("Access-Control-Allow-Credentials");
        response.headers.remove("Access-Control-Allow-Origin");
    }
}

void ResponseHandler::complete(std::optional<ServerResponse> response) {
    // exchange lets only the first caller, from any thread, reach the completion.
    if (m_completed.exchange(true)) return;
    if (m_completion) m_completion(std::move(response));
}

void ResponseHandler::respond(ServerResponse response) {
    addHeaders(response);
    complete(std::move(response));
}

}  // namespace pp
