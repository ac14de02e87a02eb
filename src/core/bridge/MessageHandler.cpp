#include "core/bridge/MessageHandler.h"

#include "base/Log.h"
#include "base/MainQueue.h"

#include <nlohmann/json.hpp>

#include <set>

namespace pp {
namespace {

// Runs its block exactly once, when the last holder lets go.
class DeallocBlockContainer {
public:
    explicit DeallocBlockContainer(std::function<void()> deallocBlock) : m_deallocBlock(std::move(deallocBlock)) {}
    ~DeallocBlockContainer() { m_deallocBlock(); }
    DeallocBlockContainer(const DeallocBlockContainer&) = delete;
    DeallocBlockContainer& operator=(const DeallocBlockContainer&) = delete;

private:
    std::function<void()> m_deallocBlock;
};

std::optional<std::string> stringMember(const nlohmann::json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Result<std::shared_ptr<MessageHandler>, std::string> MessageHandler::create(
    std::vector<std::shared_ptr<WebObject>> webObjects) {
    std::set<std::string> names;
    for (const auto& object : webObjects) {
        if (!object) return fail(std::string("the web object registry holds an empty entry"));
        const std::string name = object->name();
        if (!names.insert(name).second) return fail("two web objects are named \"" + name + "\"");
        const auto& duplicates = object->functions().duplicates();
        if (!duplicates.empty()) {
            return fail("the web object \"" + name + "\" binds the function \"" + duplicates.front() + "\" twice");
        }
    }
    return std::shared_ptr<MessageHandler>(new MessageHandler(std::move(webObjects)));
}

MessageHandler::MessageHandler(std::vector<std::shared_ptr<WebObject>> webObjects) {
    for (auto& object : webObjects) {
        const std::string name = object->name();
        m_webObjects.emplace(name, std::move(object));
    }
}

void MessageHandler::setScriptSink(std::weak_ptr<ScriptSink> sink) {
    m_sink = std::move(sink);
}

std::shared_ptr<WebObject> MessageHandler::webObject(const std::string& name) const {
    auto it = m_webObjects.find(name);
    return it == m_webObjects.end() ? nullptr : it->second;
}

namespace {

// The id as a JavaScript string literal: whatever the page chose as an id (quotes, backslashes,
// line breaks) stays inside the literal and comes back to the page as the same text.
std::string scriptLiteral(const std::string& id) {
    return nlohmann::json(id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string MessageHandler::replyScript(const std::string& id, const std::optional<std::string>& value) {
    std::string script = "__bridge.callBackWithID(" + scriptLiteral(id);
    if (value) {
        script += ", ";
        script += *value;
    }
    script += ")";
    return script;
}

std::string MessageHandler::removalScript(const std::string& id) {
    return "__bridge.removeCallBackWithID(" + scriptLiteral(id) + ")";
}

void MessageHandler::evaluate(const std::string& script) {
    if (auto sink = m_sink.lock()) sink->evaluateBridgeScript(script);
}

// One queue for every thread: an answer made on a worker thread and one made on the main thread
// after it reach the page in that order, however the main loop interleaves them.
void MessageHandler::send(std::vector<std::string> scripts, std::vector<std::shared_ptr<void>> holders) {
    {
        std::lock_guard lock(m_outboxMutex);
        for (auto& script : scripts) m_outbox.push_back(Outgoing{std::move(script), {}});
        if (!m_outbox.empty()) m_outbox.back().holders = std::move(holders);
    }
    // On the main thread the scripts join the sink's scripts of this turn at once.
    if (mainqueue::isMainThread()) return drain();
    mainqueue::post([weakSelf = weak_from_this()] {
        if (auto self = weakSelf.lock()) self->drain();
    });
}

void MessageHandler::drain() {
    // Releasing a script's holders may queue removals; the loop below takes them in turn.
    if (m_draining) return;
    m_draining = true;
    for (;;) {
        Outgoing next;
        {
            std::lock_guard lock(m_outboxMutex);
            if (m_outbox.empty()) break;
            next = std::move(m_outbox.front());
            m_outbox.pop_front();
        }
        evaluate(next.script);
        next.holders.clear();
    }
    m_draining = false;
}

void MessageHandler::didReceive(const nlohmann::json& body, const std::string& printedBody) {
    auto nameMember = body.is_object() ? body.find("name") : body.end();
    if (!body.is_object() || nameMember == body.end() || !nameMember->is_string()) {
        log::error("Invalid input format for message: {}", printedBody);
        return;
    }
    const std::string name = nameMember->get<std::string>();
    const auto dot = name.find('.');
    if (dot == std::string::npos || name.find('.', dot + 1) != std::string::npos) {
        log::error("Invalid number of components in call {}", name);
        return;
    }
    const std::string objectName = name.substr(0, dot);
    const std::string functionName = name.substr(dot + 1);

    auto data = stringMember(body, "parameters");
    auto success = stringMember(body, "success");
    auto failure = stringMember(body, "failure");
    auto extra = stringMember(body, "extraCallback");

    // One lifetime holder for the callback ids of the message; its end sends their removal
    // scripts. The ids always share their holders, so their removals leave together.
    std::vector<std::shared_ptr<DeallocBlockContainer>> containers;
    std::weak_ptr<MessageHandler> weakSelf = weak_from_this();
    std::vector<std::string> removals;
    for (const auto* id : {&success, &failure, &extra}) {
        if (*id) removals.push_back(removalScript(**id));
    }
    if (!removals.empty()) {
        containers.push_back(std::make_shared<DeallocBlockContainer>([weakSelf, removals] {
            // Behind every reply that went before them.
            if (auto self = weakSelf.lock()) self->send(removals, {});
        }));
    }

    auto self = shared_from_this();
    auto callbackHandler = std::make_shared<const CallbackHandler>(
        [self, containers](const std::string& id, const std::optional<std::string>& value) {
            // The queued reply keeps the containers, so removals follow it.
            self->send({replyScript(id, value)},
                       std::vector<std::shared_ptr<void>>(containers.begin(), containers.end()));
        });
    containers.clear();

    WebRequest request(std::move(data), std::move(success), std::move(failure), std::move(extra),
                       std::move(callbackHandler));

    auto object = m_webObjects.find(objectName);
    if (object == m_webObjects.end()) {
        log::error("WebObject not found for name: {}", name);
        return;
    }
    const auto& functions = object->second->functions();
    auto function = functions.find(functionName);
    if (function == functions.end()) {
        log::error("Function not found for name {}", name);
        return;
    }
    // A handler that throws is treated like one that failed: nothing escapes the bridge.
    HandlerResult result;
    try {
        result = function->second(request);
    } catch (const std::exception& error) {
        result = fail(BridgeFailure{error.what()});
    }
    if (!result) {
        log::error("Call {} failed: {}", name, result.error().description);
        request.reject(GeneralError::inputInvalid);
    }
}

}  // namespace pp
