/*
 * Drives NotificationsWebObject the way the page does, through bridge messages sent to a
 * MessageHandler. The scripts the handler sends back are recorded in a RecordingSink. The tests
 * check that a registered callback is answered for each post until a new registration replaces it,
 * that the native reachability notification reaches the page under its page-side name, and that
 * the page's posts reach native observers.
 */
#include "base/NotificationCenter.h"
#include "core/bridge/MessageHandler.h"
#include "core/general/NotificationsWebObject.h"
#include "core/network/Reachability.h"
#include "support/RecordingSink.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace pp {
namespace {

using test::RecordingSink;

class NotificationsTest : public ::testing::Test {
protected:
    // The handler is bound only to this web object, which uses the fixture's own
    // NotificationCenter, so posts in one test never reach other listeners.
    void SetUp() override {
        handler = MessageHandler::create({std::make_shared<NotificationsWebObject>(center)}).value();
        sink = std::make_shared<RecordingSink>();
        handler->setScriptSink(sink);
    }
    // The page sends the function as "notifications.<name>", the callback id under "success" and
    // the parameters as JSON text. The main queue is drained because the handler's work and
    // replies are queued there.
    void call(const std::string& function, const std::string& id, const std::string& parameters) {
        nlohmann::json body{{"name", "notifications." + function}, {"success", id}, {"parameters", parameters}};
        handler->didReceive(body, body.dump());
        test::drainMainQueue();
    }
    // Drains the queue first so replies queued by earlier calls are caught, then empties the sink
    // so each check sees only new scripts.
    std::vector<std::string> take() {
        test::drainMainQueue();
        auto scripts = std::move(sink->scripts);
        sink->scripts.clear();
        return scripts;
    }
    NotificationCenter center;
    std::shared_ptr<MessageHandler> handler;
    std::shared_ptr<RecordingSink> sink;
};

TEST_F(NotificationsTest, ListenerIsAnsweredForEveryPostUntilReplaced) {
    call("registerCallback", "a", "\"VQConnectionTypeDidChange\"");
    EXPECT_TRUE(take().empty());
    center.post("VQConnectionTypeDidChange");
    center.post("VQConnectionTypeDidChange");
    const std::string answer = "__bridge.callBackWithID(\"a\", \"VQConnectionTypeDidChange\")";
    EXPECT_EQ(take(), (std::vector<std::string>{answer, answer}));

    // A second registration replaces the first, whose id is removed; later posts go to it once.
    call("registerCallback", "b", "\"VQConnectionTypeDidChange\"");
    // The earlier id is removed as soon as the replacement registers, before any further post.
    EXPECT_EQ(take(), (std::vector<std::string>{"__bridge.removeCallBackWithID(\"a\")"}));
    center.post("VQConnectionTypeDidChange");
    EXPECT_EQ(take(), (std::vector<std::string>{"__bridge.callBackWithID(\"b\", \"VQConnectionTypeDidChange\")"}));
}

TEST_F(NotificationsTest, ReachabilityIsMappedAndPagePostsReachObservers) {
    call("registerCallback", "r", "\"NetworkReachabilityDidChangeNotification\"");
    // The native reachability name is posted, but the page is answered with
    // "NetworkReachabilityDidChangeNotification".
    center.post(kNetworkReachabilityChange, ReachabilityStatus::notReachable);
    EXPECT_EQ(
        take(),
        (std::vector<std::string>{"__bridge.callBackWithID(\"r\", \"NetworkReachabilityDidChangeNotification\")"}));

    int prints = 0;
    auto token = center.addObserver(kPrintNotification, [&](const Notification&) { ++prints; });
    // The page name "VQPrintNotification" reaches observers of kPrintNotification, while a name
    // nobody observes causes no error. Both calls are answered the same way, by removing their
    // callback ids.
    call("postNotification", "p", "\"VQPrintNotification\"");
    call("postNotification", "q", "\"NobodyListens\"");
    EXPECT_EQ(prints, 1);
    EXPECT_EQ(take(), (std::vector<std::string>{"__bridge.removeCallBackWithID(\"p\")",
                                                "__bridge.removeCallBackWithID(\"q\")"}));
}

}  // namespace
}  // namespace pp
