#pragma once

// Evaluates scripts in the page. Implemented by the web view host; callable from any thread, the
// evaluation always happens later on the main queue.

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace pp {

class JSScriptHandler {
public:
    // The completion receives the script's result as JSON, or none when the evaluation failed
    // (or the result has no JSON form).
    using Completion = std::function<void(std::optional<nlohmann::json>)>;
    virtual ~JSScriptHandler() = default;
    virtual void evaluateScript(const std::string& script, Completion completion) = 0;
};

}  // namespace pp
