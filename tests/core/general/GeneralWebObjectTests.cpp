/*
 * Exercises the general and orientation bridge objects through a MessageHandler, and then
 * ValueInjecter on its own. The fixture builds a GeneralWebObject over a recording desktop
 * manager, a CloseManager, a settings file in a temporary directory and a NotificationCenter. Each
 * test sends a JSON message whose success and failure callbacks are "s" and "f", drains the main
 * queue, and compares the scripts the sink received. Expected answers are built with replyScript
 * and removalScript, so every comparison is a sequence: the reply, if any, followed by the removal
 * of the callbacks. The close-request tests also drive CloseManager directly, with a short timeout
 * and a counting fallbackQuit.
 */
#include "base/MainQueue.h"
#include "base/NotificationCenter.h"
#include "base/Settings.h"
#include "core/bridge/MessageHandler.h"
#include "core/bridge/ValueInjecter.h"
#include "core/common/MenuNotifications.h"
#include "core/general/GeneralWebObject.h"
#include "support/RecordingSink.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace pp {
namespace {

using test::RecordingSink;

// Records each desktop call as one string in calls, so tests can check both order and arguments;
// showToast formats the duration with std::to_string, which gives six decimals, as in "toast Hi
// 1.000000".
class RecordingManager : public GeneralManager {
public:
    void showToast(const std::string& m, double s) override { calls.push_back("toast " + m + " " + std::to_string(s)); }
    void showBanner(const std::string& m) override { calls.push_back("banner " + m); }
    void setBadge(const std::string& l) override { calls.push_back("badge " + l); }
    void openURL(const std::string& u) override { calls.push_back("open " + u); }
    void showProgress(const std::string& t) override { calls.push_back("progress " + t); }
    void hideProgress() override { calls.push_back("hide"); }
    void terminate() override { calls.push_back("terminate"); }
    void removeCookies(const std::string& u, const std::string& n) override {
        calls.push_back("cookie " + u + " " + n);
    }
    std::vector<std::string> calls;
};

class GeneralTest : public ::testing::Test {
protected:
    // The settings file lives in the per-test temporary directory, so every test starts with
    // default settings. The handler knows only the general and orientation objects, and the sink
    // collects every script the handler emits.
    void SetUp() override {
        settings = std::make_unique<DeviceStorageManager>(dir.path() / "settings.json");
        general = std::make_shared<GeneralWebObject>(manager, closeManager, *settings, center);
        handler = MessageHandler::create({general, std::make_shared<OrientationWebObject>()}).value();
        sink = std::make_shared<RecordingSink>();
        handler->setScriptSink(sink);
    }
    // The parameters are JSON text stored as a string field, not as parsed JSON. The sink is
    // cleared first so the result holds only this call's scripts, and draining the main queue lets
    // work posted there finish before the scripts are read.
    std::vector<std::string> call(const std::string& name, std::optional<std::string> parameters = std::nullopt,
                                  bool extra = false) {
        nlohmann::json body{{"name", name}, {"success", "s"}, {"failure", "f"}};
        if (extra) body["extraCallback"] = "e";
        if (parameters) body["parameters"] = *parameters;
        sink->scripts.clear();
        handler->didReceive(body, body.dump());
        test::drainMainQueue();
        return sink->scripts;
    }
    // An empty value becomes nullopt, so reply("s") is an answer without a payload; an answer
    // whose payload is an empty string cannot be expressed with this helper.
    static std::string reply(const std::string& id, const std::string& value = {}) {
        return MessageHandler::replyScript(id, value.empty() ? std::nullopt : std::optional<std::string>(value));
    }

    test::TemporaryDirectory dir;
    std::unique_ptr<DeviceStorageManager> settings;
    RecordingManager manager;
    CloseManager closeManager;
    NotificationCenter center;
    std::shared_ptr<GeneralWebObject> general;
    std::shared_ptr<MessageHandler> handler;
    std::shared_ptr<RecordingSink> sink;
};

// Every completed request ends with these removals; the "e" removal appears only for requests that
// registered an extra callback.
const std::string kRemoveS = MessageHandler::removalScript("s");
const std::string kRemoveF = MessageHandler::removalScript("f");
const std::string kRemoveE = MessageHandler::removalScript("e");

// Functions that answer send a reply before the removals; the others only remove their callbacks.
// Bad input such as "7" for setAnalyticsEnabled, or log without parameters, fails with error 12.
TEST_F(GeneralTest, AnswersOfTheSimpleFunctions) {
    struct Case {
        std::string function;
        std::optional<std::string> parameters;
        std::vector<std::string> scripts;
    };
    const std::vector<Case> cases = {
        {"isInDebugMode", {}, {reply("s", "false"), kRemoveS, kRemoveF}},
        {"isOfflineDataDisabled", {}, {reply("s", "false"), kRemoveS, kRemoveF}},
        {"getAnalyticsEnabled", {}, {reply("s", "false"), kRemoveS, kRemoveF}},
        {"isFirebaseAvailable", {}, {reply("s", "false"), kRemoveS, kRemoveF}},
        {"openUserConsent", {}, {reply("s"), kRemoveS, kRemoveF}},
        {"setAnalyticsEnabled", "true", {kRemoveS, kRemoveF}},
        {"setAnalyticsEnabled", "7", {reply("f", "12"), kRemoveS, kRemoveF}},
        {"hideSplashscreen", {}, {kRemoveS, kRemoveF}},
        {"enforceOrientation", {}, {kRemoveS, kRemoveF}},
        {"openAppSettings", {}, {kRemoveS, kRemoveF}},
        {"log", "\"hello\"", {kRemoveS, kRemoveF}},
        {"log", {}, {reply("f", "12"), kRemoveS, kRemoveF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function + " " + c.parameters.value_or("(none)"));
        EXPECT_EQ(call("general." + c.function, c.parameters), c.scripts);
    }
    // isInDebugMode reads the setting at call time, so changing it between calls flips the answer
    // to true.
    settings->setBool(settings::kEnableDebugging, true);
    EXPECT_EQ(call("general.isInDebugMode"), (std::vector<std::string>{reply("s", "true"), kRemoveS, kRemoveF}));
}

TEST_F(GeneralTest, NotificationsReachTheDesktopAndAreLogged) {
    // Debug levels are forced so that the info line about the badge reaches the capture.
    log::Setup setup;
    setup.forceDebugLevels = true;
    log::setup(setup);
    test::LogCapture capture;
    call("general.showNotification", R"({"message":"Hi","duration":0.2,"type":"toast"})");
    call("general.showNotification", R"({"message":"3","duration":1,"type":"badge"})");
    call("general.showNotification", R"({"message":"B","duration":1,"type":"banner"})");
    // The toast sent with duration 0.2 arrives as 1.000000, so short durations are raised before
    // they reach the manager.
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"toast Hi 1.000000", "badge 3", "banner B"}));
    EXPECT_TRUE(capture.contains("I | Notification: 3 type: badge"));
    // An unknown type and a missing duration both fail with error 12, and neither reaches the
    // manager, which the count of 3 confirms.
    for (const auto* bad : {R"({"message":"x","duration":1,"type":"popup"})", R"({"message":"x","type":"toast"})"}) {
        EXPECT_EQ(call("general.showNotification", std::string(bad)),
                  (std::vector<std::string>{reply("f", "12"), kRemoveS, kRemoveF}))
            << bad;
    }
    EXPECT_EQ(manager.calls.size(), 3u);
}

// Texts that are not URLs, such as "not a url" or "::", are dropped without a manager call, while
// a cookie request without a name fails outright with error 12.
TEST_F(GeneralTest, OpenURLIgnoresTextsThatAreNoURL) {
    call("general.openInSystemBrowser", "\"https://example.org/a?b=1\"");
    call("general.openInSystemBrowser", "\"not a url\"");
    call("general.removeCookie", R"({"url":"https://example.org/","name":"sid"})");
    call("general.removeCookie", R"({"url":"::","name":"sid"})");
    EXPECT_EQ(manager.calls,
              (std::vector<std::string>{"open https://example.org/a?b=1", "cookie https://example.org/ sid"}));
    EXPECT_EQ(call("general.removeCookie", R"({"url":"https://example.org/"})"),
              (std::vector<std::string>{reply("f", "12"), kRemoveS, kRemoveF}));
}

// Only web and mail addresses reach the desktop: any other scheme would have the desktop run its
// handler for it (a file manager or a script for file:, a mount for smb:, whatever a custom scheme
// is registered to). Schemes are compared without regard to case.
TEST_F(GeneralTest, OpenURLHandsOnlyWebAndMailAddressesToTheDesktop) {
    struct Case {
        std::string url;
        bool opened;
    };
    const std::vector<Case> cases = {
        {"https://example.org/a?b=1", true},
        {"http://example.org/", true},
        {"mailto:support@example.org?subject=Order", true},
        {"HTTPS://EXAMPLE.ORG/", true},
        {"Http://example.org/", true},
        {"MAILTO:support@example.org", true},
        {"file:///home/user/Downloads/run.sh", false},
        {"FILE:///etc/passwd", false},
        {"file:run.desktop", false},
        {"smb://server/share/tool.exe", false},
        {"sftp://server/home", false},
        {"ftp://example.org/file", false},
        {"vendor-app://open?project=1", false},
        {"javascript:alert(1)", false},
        {"JavaScript:alert(1)", false},
        {"data:text/html,<script>alert(1)</script>", false},
        {"about:blank", false},
        {"https", false},
        {"//example.org/path", false},
        {"", false},
    };
    // Each URL is encoded with nlohmann::json so quotes and escapes reach the bridge intact. Every
    // case answers with removals only, whether or not it opened, and isSystemBrowserURL must agree
    // with what reached the manager; "https" without a colon and the scheme-relative
    // "//example.org/path" are both refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        manager.calls.clear();
        EXPECT_EQ(call("general.openInSystemBrowser", nlohmann::json(c.url).dump()),
                  (std::vector<std::string>{kRemoveS, kRemoveF}));
        EXPECT_EQ(manager.calls, c.opened ? std::vector<std::string>{"open " + c.url} : std::vector<std::string>{});
        EXPECT_EQ(isSystemBrowserURL(c.url), c.opened);
    }
}

// With an extra callback the answer is just the reply carrying the handler id; no removals follow,
// because the callbacks must stay alive for later close requests.
TEST_F(GeneralTest, CloseHandlersReceiveEveryCloseRequestUntilRemoved) {
    auto first = call("general.addCloseRequestHandler", std::nullopt, true);
    ASSERT_EQ(first.size(), 1u);  // the id; callbacks stay registered
    const std::string prefix = "__bridge.callBackWithID(\"s\", ";
    ASSERT_EQ(first[0].rfind(prefix, 0), 0u);
    // The id is whatever follows the prefix, minus the final character that closes the call.
    const std::string id = first[0].substr(prefix.size(), first[0].size() - prefix.size() - 1);
    call("general.addCloseRequestHandler", std::nullopt, true);
    ASSERT_EQ(closeManager.closeHandlers.size(), 2u);

    sink->scripts.clear();
    // One close request calls back "e" once per registered handler, here twice, and it removes
    // nothing.
    closeManager.requestClose();
    test::drainMainQueue();
    EXPECT_EQ(sink->scripts, (std::vector<std::string>{reply("e"), reply("e")}));

    // Removing releases the adding request first (its removals arrive), then answers success.
    auto removed = call("general.removeCloseRequestHandler", "\"" + id + "\"");
    EXPECT_EQ(removed, (std::vector<std::string>{kRemoveS, kRemoveF, kRemoveE, reply("s"), kRemoveS, kRemoveF}));
    // A second removal of the same id fails with error 12 because that handler is already gone.
    EXPECT_EQ(call("general.removeCloseRequestHandler", "\"" + id + "\""),
              (std::vector<std::string>{reply("f", "12"), kRemoveS, kRemoveF}));
    // Unparsable ids are dropped without an answer.
    EXPECT_EQ(call("general.removeCloseRequestHandler", "\"abc\""), (std::vector<std::string>{kRemoveS, kRemoveF}));
    // Only the handler added by the second request remains.
    EXPECT_EQ(closeManager.closeHandlers.size(), 1u);
}

TEST_F(GeneralTest, CloseApplicationAgreesAndTerminates) {
    EXPECT_FALSE(closeManager.reallyClose);
    closeManager.requestClose();  // no handler: nothing happens
    call("general.closeApplication");
    // closeApplication marks the close as agreed before it asks the manager to terminate.
    EXPECT_TRUE(closeManager.reallyClose);
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"terminate"}));
}

// The user can always quit: without a handler at once, and when the page neither asks to close
// nor answers within the timeout, after it. A page that asks in time decides alone.
TEST_F(GeneralTest, UnansweredCloseRequestsQuitThroughTheFallback) {
    // quitsAtOnce counts fallback quits right after the requests; quitsAfterTimeout counts all
    // quits once the timeout has passed.
    struct Case {
        const char* name;
        int handlers;
        bool pageCloses;
        int requests;
        int quitsAtOnce;
        int quitsAfterTimeout;
        bool responds = false;
    };
    // Repeated requests still quit only once: with 2 handlers and 3 requests there is no quit at
    // once and exactly 1 after the timeout.
    const Case cases[] = {
        {"no handler", 0, false, 1, 1, 1},
        {"silent page", 1, false, 1, 0, 1},
        {"silent page, repeated requests", 2, false, 3, 0, 1},
        {"page closes in time", 1, true, 1, 0, 0},
        // A page that still responds may be asking the user whether to save: it is not ended.
        {"responsive page taking its time", 1, false, 1, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager.calls.clear();
        int quits = 0;
        // The 100 ms timeout sits well inside the 500 ms that runUntil waits; the extra 200 ms
        // drain would catch a second, unwanted quit.
        closeManager.answerTimeout = std::chrono::milliseconds(100);
        closeManager.fallbackQuit = [&quits] { ++quits; };
        closeManager.pageResponds = [responds = c.responds] { return responds; };
        for (int i = 0; i < c.handlers; ++i) call("general.addCloseRequestHandler", std::nullopt, true);
        ASSERT_EQ(closeManager.closeHandlers.size(), static_cast<size_t>(c.handlers));

        for (int i = 0; i < c.requests; ++i) closeManager.requestClose();
        EXPECT_EQ(quits, c.quitsAtOnce);
        if (c.pageCloses) call("general.closeApplication");
        mainqueue::runUntil([&quits] { return quits > 0; }, std::chrono::milliseconds(500));
        test::drainMainQueue(std::chrono::milliseconds(200));
        EXPECT_EQ(quits, c.quitsAfterTimeout);
        EXPECT_EQ(manager.calls, c.pageCloses ? std::vector<std::string>{"terminate"} : std::vector<std::string>{});

        // The fixture is shared by every case in the loop, so handlers, callbacks and reallyClose,
        // which closeApplication sets, are reset here.
        closeManager.closeHandlers.clear();
        closeManager.fallbackQuit = nullptr;
        closeManager.pageResponds = nullptr;
        closeManager.reallyClose = false;
    }
}

TEST_F(GeneralTest, WebViewDidInitAndUpdatePostTheirNotifications) {
    std::vector<std::string> seen;
    // The observer tokens are held in a and b until the test ends.
    auto a =
        center.addObserver(kWebViewDidCompleteInitialization, [&](const Notification& n) { seen.push_back(n.name); });
    auto b = center.addObserver(kMenuUpdateClicked, [&](const Notification& n) { seen.push_back(n.name); });
    call("general.webViewDidInit");
    call("general.updateApplication");
    EXPECT_EQ(seen, (std::vector<std::string>{kWebViewDidCompleteInitialization, kMenuUpdateClicked}));
}

// type and lock fail with error 1 and log why, while unlock gives no answer beyond removing its
// callbacks.
TEST_F(GeneralTest, OrientationAlwaysFailsWithDefaultError) {
    test::LogCapture capture;
    EXPECT_EQ(call("orientation.type"), (std::vector<std::string>{reply("f", "1"), kRemoveS, kRemoveF}));
    EXPECT_TRUE(capture.contains("E | Not implemented for OS X"));
    EXPECT_TRUE(capture.contains("E | Error getting orientation type: defaultError"));
    EXPECT_EQ(call("orientation.lock", "\"portrait\""),
              (std::vector<std::string>{reply("f", "1"), kRemoveS, kRemoveF}));
    EXPECT_EQ(call("orientation.unlock"), (std::vector<std::string>{kRemoveS, kRemoveF}));
}

// Records each evaluated script and calls the completion at once with no error, so the injecter
// never waits.
class RecordingScriptHandler : public JSScriptHandler {
public:
    void evaluateScript(const std::string& script, Completion completion) override {
        scripts.push_back(script);
        if (completion) completion(std::nullopt);
    }
    std::vector<std::string> scripts;
};

// The seven sources feed eight of the ten members: os is fixed to "osx", and the single boolean
// fills both export members. The quote inside "2.1\"" comes out escaped, and notReachable gives
// false and "NONE".
TEST(ValueInjecterTest, ScriptHoldsTenMembersInOrderAndFollowsNotifications) {
    NotificationCenter center;
    RecordingScriptHandler scripts;
    int64_t timeStamp = 0;
    ReachabilityStatus status = ReachabilityStatus::notReachable;
    ValueInjecter::Sources sources{
        [] { return std::string("2.1\""); },
        [] { return std::string("57"); },
        [] { return std::string("de_DE"); },
        [] { return std::string("http://127.0.0.1:5000/__veq_proxy/"); },
        [] { return true; },
        [&] { return status; },
        [&] { return timeStamp; },
    };
    ValueInjecter injecter(scripts, sources, center);
    EXPECT_EQ(injecter.valuesScript(),
              "__bridge[\"shortVersion\"] = \"2.1\\\"\";__bridge[\"os\"] = \"osx\";__bridge[\"buildNumber\"] = \"57\";"
              "__bridge[\"locale\"] = \"de_DE\";__bridge[\"getProxyURL\"] = \"http://127.0.0.1:5000/__veq_proxy/\";"
              "__bridge[\"isNetworkReachable\"] = false;__bridge[\"connectionType\"] = \"NONE\";"
              "__bridge[\"currentTimeStamp\"] = 0;__bridge[\"canReadWriteProjectExports\"] = true;"
              "__bridge[\"canReadWriteZarnuProjectExports\"] = true");

    int followUps = 0;
    auto token = center.addObserver(kConnectionTypeDidChange, [&](const Notification&) { ++followUps; });
    // A reachability change rewrites the two network members and posts exactly one
    // kConnectionTypeDidChange.
    status = ReachabilityStatus::reachableViaCellular;
    center.post(kNetworkReachabilityChange, status);
    EXPECT_EQ(scripts.scripts, (std::vector<std::string>{"__bridge[\"isNetworkReachable\"] = true",
                                                         "__bridge[\"connectionType\"] = \"CELL\""}));
    EXPECT_EQ(followUps, 1);

    scripts.scripts.clear();
    timeStamp = 1700000000;
    // An incremental update change rewrites only the time stamp.
    center.post(kIncrementalUpdateManagerDidChange);
    EXPECT_EQ(scripts.scripts, (std::vector<std::string>{"__bridge[\"currentTimeStamp\"] = 1700000000"}));

    scripts.scripts.clear();
    status = ReachabilityStatus::reachableViaWiFi;
    // Completing web view initialization rewrites the network members again from the current
    // status, WIFI here, and posts a second connection change.
    center.post(kWebViewDidCompleteInitialization);
    EXPECT_EQ(scripts.scripts, (std::vector<std::string>{"__bridge[\"isNetworkReachable\"] = true",
                                                         "__bridge[\"connectionType\"] = \"WIFI\""}));
    EXPECT_EQ(followUps, 2);
    // For a value holding the single byte 0xff, line returns an empty string instead of an
    // assignment.
    EXPECT_EQ(ValueInjecter::line("x", std::string("\xff")), "");
}

}  // namespace
}  // namespace pp
