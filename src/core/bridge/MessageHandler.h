#pragma once

// The bridge dispatcher: decodes one message posted by the page to "allMessages", calls the web
// object's function and sends its answers back as scripts. Main thread only, except that replies
// may be sent from any thread.

#include "core/bridge/WebObject.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pp {

// Where reply and removal scripts go: the main frame of the main web view. Called on the main
// thread only.
class ScriptSink {
public:
    virtual ~ScriptSink() = default;
    virtual void evaluateBridgeScript(const std::string& script) = 0;
};

class MessageHandler : public std::enable_shared_from_this<MessageHandler> {
public:
    // The registry is fixed at construction. Two objects of one name, or an object whose table
    // binds a function name twice, are refused: the error names them.
    static Result<std::shared_ptr<MessageHandler>, std::string> create(
        std::vector<std::shared_ptr<WebObject>> webObjects);

    // The sink is held weakly, like the web view it stands for.
    void setScriptSink(std::weak_ptr<ScriptSink> sink);

    // Dispatches one posted message body. `printedBody` is the body's printed form for the log
    // when it is not a dictionary with a string "name".
    void didReceive(const nlohmann::json& body, const std::string& printedBody);

    std::shared_ptr<WebObject> webObject(const std::string& name) const;

    // The answer scripts, exactly as the page receives them.
    static std::string replyScript(const std::string& id, const std::optional<std::string>& value);
    static std::string removalScript(const std::string& id);

private:
    explicit MessageHandler(std::vector<std::shared_ptr<WebObject>> webObjects);
    void evaluate(const std::string& script);
    // Queues reply or removal scripts, from any thread, with the callback lifetime holders that
    // must outlive their evaluation. Scripts reach the sink in the order they were queued; the
    // scripts of one call are queued together.
    void send(std::vector<std::string> scripts, std::vector<std::shared_ptr<void>> holders);
    // Hands every queued script to the sink, in order. Main thread.
    void drain();

    struct Outgoing {
        std::string script;
        std::vector<std::shared_ptr<void>> holders;
    };

    std::map<std::string, std::shared_ptr<WebObject>> m_webObjects;
    std::weak_ptr<ScriptSink> m_sink;
    std::mutex m_outboxMutex;
    std::deque<Outgoing> m_outbox;
    bool m_draining = false;  // main thread only
};

}  // namespace pp
