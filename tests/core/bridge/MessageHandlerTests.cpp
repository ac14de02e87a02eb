/*
 * Tests how MessageHandler dispatches messages from the page to the functions of a web object,
 * using ProbeObject, whose table covers each way of answering. A message is a JSON object with a
 * name of the form object.function, callback ids and optional parameters. dispatch passes it to
 * didReceive, drains the main queue and returns the scripts sent to the RecordingSink. The cases
 * check the answer scripts and how values and callback ids are written into script text. They also
 * check which malformed messages get only removals and which get nothing, and that answers keep
 * their order across threads and kept requests.
 */
#include "core/bridge/MessageHandler.h"
#include "core/common/LocalURL.h"
#include "support/RecordingSink.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace pp {
namespace {

using test::RecordingSink;

// A web object whose functions exercise every answering path.
class ProbeObject : public WebObject {
public:
    ProbeObject() {
        m_functions = {
            {"yes",
             [](const WebRequest& r) {
                 r.fulfill(true);
                 return HandlerResult();
             }},
            {"empty",
             [](const WebRequest& r) {
                 r.fulfill();
                 return HandlerResult();
             }},
            {"missing",
             [](const WebRequest& r) {
                 r.reject(GeneralError::fileNotFound);
                 return HandlerResult();
             }},
            {"echo",
             [](const WebRequest& r) {
                 PP_DECODE_OR_RETURN(text, std::string, r);
                 r.fulfill(text);
                 return HandlerResult();
             }},
            {"number",
             [](const WebRequest& r) {
                 PP_DECODE_OR_RETURN(value, int64_t, r);
                 r.fulfill(value);
                 return HandlerResult();
             }},
            {"progress",
             [](const WebRequest& r) {
                 for (int i = 1; i <= 3; ++i) r.handleAdditional(i);
                 r.fulfill(std::string("done"));
                 return HandlerResult();
             }},
            {"silent", [](const WebRequest&) { return HandlerResult(); }},
            {"record",
             [](const WebRequest& r) {
                 PP_DECODE_OR_RETURN(json, nlohmann::json, r);
                 r.fulfill(nlohmann::json{{"a", json.at("a")}, {"error", GeneralError::io}});
                 return HandlerResult();
             }},
            {"file",
             [](const WebRequest& r) {
                 r.fulfill(LocalURL{"/A/b c.png"});
                 return HandlerResult();
             }},
            {"later",
             [this](const WebRequest& r) {
                 // Copying the request into kept holds the call open. The removals are sent only
                 // once that copy is replaced.
                 kept = r;
                 return HandlerResult();
             }},
            {"threaded",
             [](const WebRequest& r) {
                 // The copy captured by the detached thread keeps the call open until it fulfills.
                 // The test expects that answer before the removals.
                 std::thread([r] { r.fulfill(7); }).detach();
                 return HandlerResult();
             }},
        };
    }
    std::string name() const override { return "probe"; }
    const FunctionTable& functions() const override { return m_functions; }
    // Assigning an empty WebRequest back to it is how a test releases a kept call.
    WebRequest kept;

private:
    FunctionTable m_functions;
};

struct Case {
    const char* label;
    nlohmann::json body;
    std::vector<std::string> scripts;
    const char* logged;  // an error line that must appear, or nullptr
};

// Builds a message with success and failure ids but no extra callback; parameters are added only
// when given.
nlohmann::json call(const std::string& name, std::optional<std::string> parameters = std::nullopt) {
    nlohmann::json body{{"name", name}, {"success", "s"}, {"failure", "f"}};
    if (parameters) body["parameters"] = *parameters;
    return body;
}

const char* kRemoveS = "__bridge.removeCallBackWithID(\"s\")";
const char* kRemoveF = "__bridge.removeCallBackWithID(\"f\")";
const char* kRemoveE = "__bridge.removeCallBackWithID(\"e\")";

class MessageHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        probe = std::make_shared<ProbeObject>();
        handler = MessageHandler::create({probe}).value();
        sink = std::make_shared<RecordingSink>();
        handler->setScriptSink(sink);
    }
    std::vector<std::string> dispatch(const nlohmann::json& body) {
        sink->scripts.clear();
        handler->didReceive(body, body.dump());
        test::drainMainQueue();
        return sink->scripts;
    }
    std::shared_ptr<ProbeObject> probe;
    std::shared_ptr<MessageHandler> handler;
    std::shared_ptr<RecordingSink> sink;
};

TEST_F(MessageHandlerTest, AnswersAndRemovalsArriveInOrder) {
    nlohmann::json progress{{"name", "probe.progress"}, {"success", "s"}, {"failure", "f"}, {"extraCallback", "e"}};
    // A one-dot name whose object or function is unknown still gets its callbacks removed. No dot,
    // two dots, or a body that is not an object with a string name produce no script at all. With
    // only a failure id, fulfilling logs noCallbackRegistered and only removes the failure
    // callback. The string case shows the decoder keeping the page's escapes, which are escaped
    // again in the answer.
    const std::vector<Case> cases = {
        {"bare true", call("probe.yes"), {"__bridge.callBackWithID(\"s\", true)", kRemoveS, kRemoveF}, nullptr},
        {"no value", call("probe.empty"), {"__bridge.callBackWithID(\"s\")", kRemoveS, kRemoveF}, nullptr},
        {"error as number",
         call("probe.missing"),
         {"__bridge.callBackWithID(\"f\", 100)", kRemoveS, kRemoveF},
         nullptr},
        {"string drops quotes",
         call("probe.echo", "\"a\\\"b\""),
         {"__bridge.callBackWithID(\"s\", \"a\\\\\\\"b\")", kRemoveS, kRemoveF},
         nullptr},
        {"integer +7", call("probe.number", "+7"), {"__bridge.callBackWithID(\"s\", 7)", kRemoveS, kRemoveF}, nullptr},
        {"integer 3.5 reads 0",
         call("probe.number", "3.5"),
         {"__bridge.callBackWithID(\"s\", 0)", kRemoveS, kRemoveF},
         nullptr},
        {"missing parameters",
         call("probe.echo"),
         {"__bridge.callBackWithID(\"f\", 12)", kRemoveS, kRemoveF},
         "Call probe.echo failed: parametersMissing"},
        {"bad record",
         call("probe.record", "{\"b\":1}"),
         {"__bridge.callBackWithID(\"f\", 12)", kRemoveS, kRemoveF},
         "Call probe.record failed"},
        {"record",
         call("probe.record", "{\"a\":[1,2]}"),
         {"__bridge.callBackWithID(\"s\", {\"a\":[1,2],\"error\":110})", kRemoveS, kRemoveF},
         nullptr},
        {"progress then result",
         progress,
         {"__bridge.callBackWithID(\"e\", 1)", "__bridge.callBackWithID(\"e\", 2)", "__bridge.callBackWithID(\"e\", 3)",
          "__bridge.callBackWithID(\"s\", \"done\")", kRemoveS, kRemoveF, kRemoveE},
         nullptr},
        {"no answer", call("probe.silent"), {kRemoveS, kRemoveF}, nullptr},
        {"unknown object", call("nothing.yes"), {kRemoveS, kRemoveF}, "WebObject not found for name: nothing.yes"},
        {"unknown function", call("probe.nope"), {kRemoveS, kRemoveF}, "Function not found for name probe.nope"},
        {"empty function", call("probe."), {kRemoveS, kRemoveF}, "Function not found for name probe."},
        {"no dot", call("probe"), {}, "Invalid number of components in call probe"},
        {"two dots", call("probe.a.b"), {}, "Invalid number of components in call probe.a.b"},
        {"not an object", nlohmann::json::array({1, 2}), {}, "Invalid input format for message: [1,2]"},
        {"name not a string", nlohmann::json{{"name", 5}}, {}, "Invalid input format for message: "},
        {"only failure id, fulfilled",
         nlohmann::json{{"name", "probe.yes"}, {"failure", "f"}},
         {kRemoveF},
         "Callback Error: noCallbackRegistered"},
        {"callback ids that are not strings",
         nlohmann::json{{"name", "probe.yes"}, {"success", 1}},
         {},
         "Callback Error: noCallbackRegistered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh capture per case matches logged lines against that message only.
        test::LogCapture capture;
        EXPECT_EQ(dispatch(c.body), c.scripts);
        if (c.logged) {
            EXPECT_TRUE(capture.contains(c.logged)) << c.logged;
        }
    }
}

// The arguments of an answer script, read back as the page's script engine would read them
// (JSON is a subset of script syntax): none when the text is no call with literal arguments.
std::optional<nlohmann::json> scriptArguments(const std::string& script, const std::string& function) {
    // rfind at position 0 tests that the script starts with head. The text between the parentheses
    // is parsed as a JSON array with exceptions off, so malformed text yields a discarded value.
    const std::string head = "__bridge." + function + "(";
    if (script.rfind(head, 0) != 0 || script.back() != ')') return std::nullopt;
    auto arguments =
        nlohmann::json::parse("[" + script.substr(head.size(), script.size() - head.size() - 1) + "]", nullptr, false);
    if (arguments.is_discarded()) return std::nullopt;
    return arguments;
}

TEST_F(MessageHandlerTest, CallbackIdsAreScriptLiteralsWhateverTheyHold) {
    for (const std::string id :
         {"x\", 0), (window.x = 1), (\"", "a\"b", "line\nbreak", "back\\slash\\", "</script>", "\u2028sep", ""}) {
        SCOPED_TRACE(id);
        const auto scripts = dispatch(nlohmann::json{{"name", "probe.yes"}, {"success", id}});
        // One answer and one removal, since only a success id is sent.
        ASSERT_EQ(scripts.size(), 2u);
        // Exactly one argument besides the value, equal to the id the page sent.
        EXPECT_EQ(scriptArguments(scripts[0], "callBackWithID"), (nlohmann::json{id, true}));
        EXPECT_EQ(scriptArguments(scripts[1], "removeCallBackWithID"), (nlohmann::json{id}));
    }
}

TEST_F(MessageHandlerTest, LocalURLIsTheServerFileAddress) {
    // The port is global state used when a LocalURL is written. The path goes under /_file and the
    // space becomes %20.
    setLocalServerPort(4321);
    EXPECT_EQ(dispatch(call("probe.file")),
              (std::vector<std::string>{"__bridge.callBackWithID(\"s\", \"http://127.0.0.1:4321/_file/A/b%20c.png\")",
                                        kRemoveS, kRemoveF}));
}

TEST_F(MessageHandlerTest, KeptRequestHoldsCallbacksUntilReleased) {
    nlohmann::json body{{"name", "probe.later"}, {"success", "s"}, {"extraCallback", "e"}};
    EXPECT_TRUE(dispatch(body).empty());
    sink->scripts.clear();
    // Without a value, handleAdditional calls the extra callback with no argument, and it can be
    // repeated while the request is kept.
    probe->kept.handleAdditional();
    probe->kept.handleAdditional();
    test::drainMainQueue();
    EXPECT_EQ(sink->scripts,
              (std::vector<std::string>{"__bridge.callBackWithID(\"e\")", "__bridge.callBackWithID(\"e\")"}));
    sink->scripts.clear();
    // Replacing the last copy releases the call. Success and extra callbacks are removed; there is
    // no failure removal because no failure id was sent.
    probe->kept = WebRequest();
    test::drainMainQueue();
    EXPECT_EQ(sink->scripts, (std::vector<std::string>{kRemoveS, kRemoveE}));
}

TEST_F(MessageHandlerTest, AnswerFromAnotherThreadPrecedesRemoval) {
    sink->scripts.clear();
    auto body = call("probe.threaded");
    handler->didReceive(body, body.dump());
    // Three scripts means the answer and both removals. runUntil pumps the main queue until then
    // or three seconds pass.
    mainqueue::runUntil([&] { return sink->scripts.size() >= 3; }, std::chrono::milliseconds(3000));
    EXPECT_EQ(sink->scripts, (std::vector<std::string>{"__bridge.callBackWithID(\"s\", 7)", kRemoveS, kRemoveF}));
}

TEST_F(MessageHandlerTest, AnswersKeepTheOrderInWhichTheyWereMade) {
    // Progress from a worker thread, then the result on the main thread before the main loop has
    // run: the page must see the progress first, then the result, then the removals.
    nlohmann::json body{{"name", "probe.later"}, {"success", "s"}, {"extraCallback", "e"}};
    EXPECT_TRUE(dispatch(body).empty());
    sink->scripts.clear();
    // The join makes both progress answers happen before fulfill on the main thread. The scripts
    // follow the order the answers were made in, not when the main queue later runs.
    std::thread([request = probe->kept] {
        request.handleAdditional(1);
        request.handleAdditional(2);
    }).join();
    probe->kept.fulfill(3);
    probe->kept = WebRequest();
    test::drainMainQueue();
    EXPECT_EQ(sink->scripts,
              (std::vector<std::string>{"__bridge.callBackWithID(\"e\", 1)", "__bridge.callBackWithID(\"e\", 2)",
                                        "__bridge.callBackWithID(\"s\", 3)", kRemoveS, kRemoveE}));
}

TEST_F(MessageHandlerTest, InvalidUtf8AnswerIsLoggedAndDropped) {
    test::LogCapture capture;
    // A request built directly, whose callback handler fails the test if invoked. The answer is
    // not valid UTF-8, so it is logged as a callback error and never sent.
    WebRequest request(
        "x", std::string("s"), std::nullopt, std::nullopt,
        std::make_shared<const CallbackHandler>(
            [](const std::string&, const std::optional<std::string>&) { ADD_FAILURE() << "nothing may be sent"; }));
    request.fulfill(std::string("\xff\xfe"));
    EXPECT_TRUE(capture.contains("Callback Error: "));
}

}  // namespace
}  // namespace pp
