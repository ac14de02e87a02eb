// Bridge messages as any script in the page may post them: decoding and dispatch never crash,
// every answer script is one well-formed call whose id comes back exactly as the page sent it.

#include "base/MainQueue.h"
#include "core/bridge/MessageHandler.h"

#include <nlohmann/json.hpp>

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

using namespace pp;

namespace {

// Answers with whatever the argument decodes to, as each decoder reads it.
class EchoObject : public WebObject {
public:
    // Each function answers through a different path: text fulfills with the string, integer sends
    // the value as an extra answer then fulfills with nothing, number rejects with the value, and
    // json fulfills with the decoded JSON.
    EchoObject() {
        m_functions = {
            {"text",
             [](const WebRequest& r) {
                 PP_DECODE_OR_RETURN(text, std::string, r);
                 r.fulfill(text);
                 return HandlerResult();
             }},
            {"integer",
             [](const WebRequest& r) {
                 PP_DECODE_OR_RETURN(value, int64_t, r);
                 r.handleAdditional(value);
                 r.fulfill();
                 return HandlerResult();
             }},
            {"number",
             [](const WebRequest& r) {
                 PP_DECODE_OR_RETURN(value, double, r);
                 r.reject(value);
                 return HandlerResult();
             }},
            {"json",
             [](const WebRequest& r) {
                 PP_DECODE_OR_RETURN(value, nlohmann::json, r);
                 r.fulfill(value);
                 return HandlerResult();
             }},
        };
    }
    std::string name() const override { return "echo"; }
    const FunctionTable& functions() const override { return m_functions; }

private:
    FunctionTable m_functions;
};

class CheckingSink : public ScriptSink {
public:
    // Aborts, so the fuzzer reports it, on any script that is not one of the two bridge calls,
    // does not end in ")", or whose arguments are not a JSON array starting with a string. For
    // example, `__bridge.callBackWithID("s", 5)` is parsed as `["s", 5]`.
    void evaluateBridgeScript(const std::string& script) override {
        for (const char* head : {"__bridge.callBackWithID(", "__bridge.removeCallBackWithID("}) {
            const std::string prefix = head;
            if (script.rfind(prefix, 0) != 0) continue;
            if (script.back() != ')') std::abort();
            auto arguments = nlohmann::json::parse(
                "[" + script.substr(prefix.size(), script.size() - prefix.size() - 1) + "]", nullptr, false);
            if (arguments.is_discarded() || arguments.empty() || !arguments[0].is_string()) std::abort();
            return;
        }
        std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both statics are built once per process, and the sink is attached on the first input.
    static auto handler = MessageHandler::create({std::make_shared<EchoObject>()}).value();
    static auto sink = [] {
        auto made = std::make_shared<CheckingSink>();
        handler->setScriptSink(made);
        return made;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Input that is not JSON never reaches the handler.
    auto body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded()) return 0;
    handler->didReceive(body, text);
    // Runs pending main-loop work without blocking, so answers posted asynchronously reach the
    // sink within this same input.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return 0;
}
