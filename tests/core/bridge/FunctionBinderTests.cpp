/*
 * Tests FunctionBinder, which turns member functions and lambdas of a web object into entries of
 * its function table. It also covers MessageHandler's start-up checks for duplicate names and the
 * PP_TRY macro. Each call is a JSON message with success, failure and extra callback ids, passed
 * to MessageHandler::didReceive. The scripts it sends to a RecordingSink are collected once the
 * main queue has been drained. A bound handler gets its argument decoded from the parameters and
 * answers through a Responder at once, later or from another thread. The expected scripts put
 * every answer before the removal of the page's callbacks.
 */
#include "base/Try.h"
#include "core/bridge/FunctionBinder.h"
#include "core/bridge/MessageHandler.h"
#include "support/RecordingSink.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace pp {
namespace {

using test::RecordingSink;

// Counts the copies the binder makes of a decoded argument: it must move it into the handler.
struct Point {
    Point() = default;
    // Only the copy constructor and copy assignment count; the defaulted moves do not. So a count
    // of zero after a call shows the argument was only moved.
    Point(const Point& other) : x(other.x), y(other.y) { ++copies; }
    Point(Point&&) = default;
    Point& operator=(const Point& other) {
        x = other.x;
        y = other.y;
        ++copies;
        return *this;
    }
    Point& operator=(Point&&) = default;
    int64_t x = 0;
    int64_t y = 0;
    // Shared by every Point, so the test that reads it resets it first.
    static inline int copies = 0;
};
// Found by nlohmann::json when a Point is decoded. at() throws if x or y is absent, and that case
// is answered on the failure callback with 12 and logged, as the {"x":2} case shows.
void from_json(const nlohmann::json& json, Point& point) {
    json.at("x").get_to(point.x);
    json.at("y").get_to(point.y);
}

// Every handler shape the binder accepts.
class BoundObject final : public WebObject {
public:
    // The binder is a temporary that writes into m_functions. The chain runs in the constructor,
    // so the table is full before MessageHandler::create reads it in SetUp.
    BoundObject() {
        FunctionBinder(*this, m_functions)
            .bind("ping", &BoundObject::ping)
            .bind("remember", &BoundObject::remember)
            .bind("yes", &BoundObject::yes)
            .bind("sum", &BoundObject::sum)
            .bind("twice", &BoundObject::twice)
            .bind("refuse", &BoundObject::refuse)
            .bind("refuseRecord", &BoundObject::refuseRecord)
            .bind("progress", &BoundObject::progress)
            .bind("keep", &BoundObject::keep)
            .bind("threaded", &BoundObject::threaded)
            .bind("negate", [](double value, const Responder& responder) { responder.fulfill(-value); })
            .bind("missing", [](const Responder& responder) { responder.reject(GeneralError::fileNotFound); });
    }
    std::string name() const override { return "bound"; }
    const FunctionTable& functions() const override { return m_functions; }

    // Public so the tests can see what handlers without a responder did.
    int pings = 0;
    std::string remembered;
    // Holds a Responder past the call. The call stays open while it lives, and resetting it is
    // what ends the call.
    std::optional<Responder> kept;

private:
    void ping() { ++pings; }
    void remember(std::string text) { remembered = std::move(text); }
    void yes(const Responder& responder) { responder.fulfill(true); }
    void sum(Point point, const Responder& responder) { responder.fulfill(point.x + point.y); }
    void twice(int64_t value, Responder responder) { responder.fulfill(value * 2); }
    // Returning a failure instead of answering lets the dispatcher answer once, on the failure
    // callback with 12, and log the BridgeFailure text.
    HandlerResult refuse(std::string text) { return fail(BridgeFailure{"refused " + text}); }
    HandlerResult refuseRecord(Point, const Responder&) { return fail(BridgeFailure{"Point cannot be used"}); }
    void progress(const Responder& responder) {
        // Each notify goes to the extra callback in order, before the final fulfill goes to the
        // success callback.
        for (int step = 1; step <= 3; ++step) responder.notify(step);
        responder.fulfill(std::string("done"));
    }
    void keep(Responder responder) { kept = std::move(responder); }
    void threaded(int64_t value, Responder responder) {
        // The detached thread holds a copy of the Responder, so the call stays open until that
        // thread answers.
        std::thread([responder, value] { responder.fulfill(value); }).detach();
    }

    FunctionTable m_functions;
};

// Each removes one of the page's callbacks. They follow any answer, in the order success, failure,
// extra.
const char* kRemoveS = "__bridge.removeCallBackWithID(\"s\")";
const char* kRemoveF = "__bridge.removeCallBackWithID(\"f\")";
const char* kRemoveE = "__bridge.removeCallBackWithID(\"e\")";

class FunctionBinderTest : public ::testing::Test {
protected:
    void SetUp() override {
        object = std::make_shared<BoundObject>();
        handler = MessageHandler::create({object}).value();
        sink = std::make_shared<RecordingSink>();
        handler->setScriptSink(sink);
    }
    // Returns only the scripts this call produced, because the sink is cleared first and the main
    // queue drained after. Without parameters the key is left out of the body, which is what
    // yields parametersMissing.
    std::vector<std::string> call(const std::string& name, std::optional<std::string> parameters = std::nullopt) {
        nlohmann::json body{{"name", name}, {"success", "s"}, {"failure", "f"}, {"extraCallback", "e"}};
        if (parameters) body["parameters"] = *parameters;
        sink->scripts.clear();
        handler->didReceive(body, body.dump());
        test::drainMainQueue();
        return sink->scripts;
    }
    std::shared_ptr<BoundObject> object;
    std::shared_ptr<MessageHandler> handler;
    std::shared_ptr<RecordingSink> sink;
};

TEST_F(FunctionBinderTest, DecodesArgumentsAndAnswersThroughTheResponder) {
    struct Case {
        const char* function;
        std::optional<std::string> parameters;
        std::vector<std::string> scripts;
        const char* logged;  // an error line that must appear, or nullptr
    };
    // An integer that does not parse reaches the handler as 0, so twice with abc answers 0. A
    // record that does not decode never reaches the handler and is answered with 12.
    const std::vector<Case> cases = {
        {"ping", std::nullopt, {kRemoveS, kRemoveF, kRemoveE}, nullptr},
        {"remember", "\"hello\"", {kRemoveS, kRemoveF, kRemoveE}, nullptr},
        {"yes", std::nullopt, {"__bridge.callBackWithID(\"s\", true)", kRemoveS, kRemoveF, kRemoveE}, nullptr},
        {"sum", R"({"x":2,"y":40})", {"__bridge.callBackWithID(\"s\", 42)", kRemoveS, kRemoveF, kRemoveE}, nullptr},
        {"twice", "+21", {"__bridge.callBackWithID(\"s\", 42)", kRemoveS, kRemoveF, kRemoveE}, nullptr},
        {"twice", "abc", {"__bridge.callBackWithID(\"s\", 0)", kRemoveS, kRemoveF, kRemoveE}, nullptr},
        {"negate", "1.5", {"__bridge.callBackWithID(\"s\", -1.5)", kRemoveS, kRemoveF, kRemoveE}, nullptr},
        {"missing", std::nullopt, {"__bridge.callBackWithID(\"f\", 100)", kRemoveS, kRemoveF, kRemoveE}, nullptr},
        {"progress",
         std::nullopt,
         {"__bridge.callBackWithID(\"e\", 1)", "__bridge.callBackWithID(\"e\", 2)", "__bridge.callBackWithID(\"e\", 3)",
          "__bridge.callBackWithID(\"s\", \"done\")", kRemoveS, kRemoveF, kRemoveE},
         nullptr},
        // Decoding failures never reach the handler and are answered once, with inputInvalid.
        {"sum",
         R"({"x":2})",
         {"__bridge.callBackWithID(\"f\", 12)", kRemoveS, kRemoveF, kRemoveE},
         "Call bound.sum failed: "},
        {"sum", "not json", {"__bridge.callBackWithID(\"f\", 12)", kRemoveS, kRemoveF, kRemoveE}, "not valid JSON"},
        {"remember",
         std::nullopt,
         {"__bridge.callBackWithID(\"f\", 12)", kRemoveS, kRemoveF, kRemoveE},
         "Call bound.remember failed: parametersMissing"},
        // A handler that fails is answered by the dispatcher, once.
        {"refuse",
         "\"x\"",
         {"__bridge.callBackWithID(\"f\", 12)", kRemoveS, kRemoveF, kRemoveE},
         "Call bound.refuse failed: refused x"},
        {"refuseRecord",
         R"({"x":1,"y":2})",
         {"__bridge.callBackWithID(\"f\", 12)", kRemoveS, kRemoveF, kRemoveE},
         "Call bound.refuseRecord failed: Point cannot be used"},
    };
    for (const auto& c : cases) {
        // The trace names function and parameters so a failing case can be told apart. Each case
        // gets a fresh LogCapture, so a logged line is matched against that call only.
        SCOPED_TRACE(std::string(c.function) + " " + c.parameters.value_or("(none)"));
        test::LogCapture capture;
        EXPECT_EQ(call("bound." + std::string(c.function), c.parameters), c.scripts);
        if (c.logged) {
            EXPECT_TRUE(capture.contains(c.logged)) << c.logged;
        }
    }
    // Each ran once, so the remember call without parameters never reached the handler.
    EXPECT_EQ(object->pings, 1);
    EXPECT_EQ(object->remembered, "hello");
}

TEST_F(FunctionBinderTest, ArgumentsAreMovedIntoTheHandler) {
    Point::copies = 0;
    EXPECT_EQ(call("bound.sum", R"({"x":1,"y":1})").front(), "__bridge.callBackWithID(\"s\", 2)");
    // Decoding builds the Point and hands it on by moves alone. Any copy on the way would raise
    // the count.
    EXPECT_EQ(Point::copies, 0);
}

TEST_F(FunctionBinderTest, KeptResponderAnswersLaterAndItsEndSettlesTheCall) {
    // Debug levels are forced so the D-level line about an unanswered call is written and can be
    // captured.
    log::Setup setup;
    setup.forceDebugLevels = true;
    log::setup(setup);
    test::LogCapture capture;

    // Answered later: the removals follow the answers, and nothing is reported as unanswered.
    EXPECT_TRUE(call("bound.keep").empty());
    object->kept->notify(1);
    object->kept->fulfill(2);
    // Resetting destroys the last Responder copy, which sends the three removals after the
    // answers.
    object->kept.reset();
    test::drainMainQueue();
    EXPECT_EQ(sink->scripts,
              (std::vector<std::string>{"__bridge.callBackWithID(\"e\", 1)", "__bridge.callBackWithID(\"s\", 2)",
                                        kRemoveS, kRemoveF, kRemoveE}));
    EXPECT_FALSE(capture.contains("ended without an answer"));

    // Dropped with progress only: the page's callbacks are removed and the log says so.
    EXPECT_TRUE(call("bound.keep").empty());
    object->kept->notify(1);
    object->kept.reset();
    test::drainMainQueue();
    EXPECT_EQ(sink->scripts,
              (std::vector<std::string>{"__bridge.callBackWithID(\"e\", 1)", kRemoveS, kRemoveF, kRemoveE}));
    EXPECT_TRUE(capture.contains("D | Call bound.keep ended without an answer"));

    // A call the dispatcher answered (a failed handler) is not reported again.
    const auto before = capture.lines().size();
    call("bound.refuseRecord", R"({"x":1,"y":2})");
    for (size_t i = before; i < capture.lines().size(); ++i) {
        EXPECT_EQ(capture.lines()[i].find("ended without an answer"), std::string::npos) << capture.lines()[i];
    }
}

TEST_F(FunctionBinderTest, AnswerFromAnotherThreadPrecedesRemoval) {
    // Only a success id is given, so one answer and one removal mean the call has settled.
    nlohmann::json body{{"name", "bound.threaded"}, {"success", "s"}, {"parameters", "9"}};
    sink->scripts.clear();
    handler->didReceive(body, body.dump());
    // Runs the main queue until both scripts arrive or three seconds pass, because the detached
    // thread answers at an unknown time.
    mainqueue::runUntil([&] { return sink->scripts.size() >= 2; }, std::chrono::milliseconds(3000));
    EXPECT_EQ(sink->scripts, (std::vector<std::string>{"__bridge.callBackWithID(\"s\", 9)", kRemoveS}));
}

class NamedObject : public WebObject {
public:
    NamedObject(std::string name, FunctionTable functions)
        : m_name(std::move(name)), m_functions(std::move(functions)) {}
    std::string name() const override { return m_name; }
    const FunctionTable& functions() const override { return m_functions; }

private:
    std::string m_name;
    FunctionTable m_functions;
};

class TwiceBound final : public WebObject {
public:
    TwiceBound() {
        // The repeated binding of "a" makes MessageHandler::create fail with a start-up error, as
        // the registry test expects.
        FunctionBinder(*this, m_functions)
            .bind("a", &TwiceBound::a)
            .bind("b", &TwiceBound::a)
            .bind("a", &TwiceBound::a);
    }
    std::string name() const override { return "twice"; }
    const FunctionTable& functions() const override { return m_functions; }

private:
    void a() {}
    FunctionTable m_functions;
};

TEST(RegistryTest, DuplicateNamesAreStartUpErrors) {
    // Does nothing and returns an empty HandlerResult, enough to fill a table entry.
    auto nothing = [](const WebRequest&) { return HandlerResult(); };
    struct Case {
        const char* label;
        std::vector<std::shared_ptr<WebObject>> objects;
        const char* error;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {"distinct",
         {std::make_shared<NamedObject>("a", FunctionTable{{"f", nothing}}),
          std::make_shared<NamedObject>("b", FunctionTable{{"f", nothing}})},
         nullptr},
        {"object name twice",
         {std::make_shared<NamedObject>("a", FunctionTable{{"f", nothing}}),
          std::make_shared<NamedObject>("a", FunctionTable{{"g", nothing}})},
         "two web objects are named \"a\""},
        {"function bound twice", {std::make_shared<TwiceBound>()}, "\"twice\" binds the function \"a\" twice"},
        {"function listed twice",
         {std::make_shared<NamedObject>("c", FunctionTable{{"f", nothing}, {"f", nothing}})},
         "\"c\" binds the function \"f\" twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto created = MessageHandler::create(c.objects);
        if (!c.error) {
            EXPECT_TRUE(created.ok());
            continue;
        }
        ASSERT_FALSE(created.ok());
        // create reports a duplicate as an error string instead of a handler; only the presence of
        // the expected text is checked.
        EXPECT_NE(created.error().find(c.error), std::string::npos) << created.error();
    }
}

// PP_TRY hands on the value, or returns the error from the enclosing function.
Result<int, std::string> parsed(const std::string& text) {
    if (text.empty()) return fail(std::string("empty"));
    return std::stoi(text);
}
Result<void, std::string> checked(int value) {
    if (value < 0) return fail(std::string("negative"));
    return {};
}
Result<std::unique_ptr<int>, std::string> boxed(const std::string& text) {
    // On failure boxed returns the error at once, so for empty text checked is never reached.
    int value = PP_TRY(parsed(text));
    // With a void result PP_TRY only checks for the error.
    PP_TRY(checked(value));
    return std::make_unique<int>(value);
}
Result<int, std::string> unboxed(const std::string& text) {
    std::unique_ptr<int> box = PP_TRY(boxed(text));  // a move-only value moves through
    return *box + 1;
}

TEST(TryTest, PropagatesTheFirstError) {
    struct Case {
        const char* text;
        std::optional<int> value;
        const char* error;
    };
    for (const auto& c :
         std::vector<Case>{{"41", 42, nullptr}, {"", std::nullopt, "empty"}, {"-3", std::nullopt, "negative"}}) {
        SCOPED_TRACE(c.text);
        auto result = unboxed(c.text);
        if (c.value) {
            ASSERT_TRUE(result.ok());
            EXPECT_EQ(result.value(), *c.value);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace pp
