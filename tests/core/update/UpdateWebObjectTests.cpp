/*
 * Drives the update web object through the message bridge. Each test posts JSON messages to a
 * MessageHandler, the IncrementalUpdateManager behind it fetches from a TLS loopback server, and a
 * RecordingSink keeps every script the bridge answers with. SetUp builds the pieces in dependency
 * order: settings and shipped map, then a FileTransfer that trusts the test authority, then the
 * manager over the recording installer, then the handler. It then registers three routes: /map
 * serves the `map` member, /package a fresh zip holding b.js, and /stall holds its request open.
 * call() treats the removal of the "s" callback as the end of a call.
 */
#include "core/bridge/MessageHandler.h"
#include "core/update/IncrementalUpdateManager.h"
#include "core/update/UpdateTestSupport.h"
#include "core/update/UpdateWebObject.h"
#include "support/RecordingSink.h"
#include "support/TestSupport.h"

#include "base/FileRead.h"
#include "base/Settings.h"
#include "base/Text.h"

#include <gtest/gtest.h>

namespace pp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::RecordingSink;

// call() waits for this script, which ends each call's callbacks.
const std::string kRemoveS = "__bridge.removeCallBackWithID(\"s\")";

class UpdateWebObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The shipped map lists only a.js. The served map adds b.js of 200000 bytes, so b.js is
        // the one missing file.
        installer->shipped =
            R"({"ts":1,"files":[{"path":"a.js","md5":")" + hashedKey("alpha") + R"(","ts":1,"size":5}]})";
        settings.setString(settings::kVersionNumber, "3.0");
        fs::create_directories(directory.path() / "tmp");
        FileTransfer::Options options;
        options.extraCertificateAuthorityFile = test::TestCertificates::shared().authorityFile;
        options.temporaryDirectory = directory.path() / "tmp";
        transfer = std::make_unique<FileTransfer>(options);
        manager = std::make_unique<IncrementalUpdateManager>(
            IncrementalUpdateManager::Configuration{directory.path() / "Update Storage", directory.path() / "tmp",
                                                    &settings, "3.0", installer, transfer.get(), 10ms});
        // The handler holds a reference to the manager, so `manager` must outlive `handler`.
        handler = MessageHandler::create({std::make_shared<UpdateWebObject>(*manager)}).value();
        handler->setScriptSink(sink);

        server.handle("/map", [this](SoupServerMessage* message, const std::string&) {
            test::answer(message, 200, map, "application/json");
        });
        server.handle("/package", [this](SoupServerMessage* message, const std::string&) {
            // The old archive is removed first, so each request gets a zip written from scratch.
            const auto archive = directory.path() / "served.zip";
            fs::remove(archive);
            test::writeZip(archive, {{"b.js", std::string(200000, 'b')}});
            test::answer(message, 200, readFile(archive).value_or(""), "application/zip");
        });
        // `held` keeps each paused message alive; TearDown unpauses them so the server can finish
        // them.
        server.handle("/stall", [this](SoupServerMessage* message, const std::string&) {
            held.push_back(GObjectPtr<SoupServerMessage>::retain(message));
            soup_server_message_pause(message);
        });
    }
    void TearDown() override {
        for (auto& message : held) soup_server_message_unpause(message.get());
    }

    // Posts one call with success "s", failure "f" and extra "e" callbacks and waits until the
    // callbacks are released (the call is over).
    std::vector<std::string> call(const std::string& function, std::optional<std::string> parameters,
                                  const std::function<void()>& whileRunning = nullptr) {
        // Clearing first makes the result hold only this call's scripts.
        sink->scripts.clear();
        nlohmann::json body{{"name", "update." + function}, {"success", "s"}, {"failure", "f"}, {"extraCallback", "e"}};
        if (parameters) body["parameters"] = *parameters;
        handler->didReceive(body, body.dump());
        // whileRunning runs after the message is posted but before the wait, so a test can act
        // while the call is in flight.
        if (whileRunning) whileRunning();
        EXPECT_TRUE(mainqueue::runUntil(
            [&] { return std::find(sink->scripts.begin(), sink->scripts.end(), kRemoveS) != sink->scripts.end(); },
            20s));
        // The drain also catches scripts that arrive just after the removal.
        test::drainMainQueue(50ms);
        return sink->scripts;
    }
    static std::vector<std::string> answers(const std::vector<std::string>& scripts, const std::string& id) {
        std::vector<std::string> result;
        // For id "s", the script `__bridge.callBackWithID("s", true)` yields ", true)".
        const std::string prefix = "__bridge.callBackWithID(\"" + id + "\"";
        for (const auto& script : scripts) {
            if (script.rfind(prefix, 0) == 0) result.push_back(script.substr(prefix.size()));
        }
        return result;
    }
    std::string quoted(const std::string& text) { return "\"" + text + "\""; }

    test::TemporaryDirectory directory;
    DeviceStorageManager settings{directory.path() / "settings.json"};
    std::shared_ptr<test::RecordingInstaller> installer = std::make_shared<test::RecordingInstaller>();
    std::unique_ptr<FileTransfer> transfer;
    std::unique_ptr<IncrementalUpdateManager> manager;
    std::shared_ptr<MessageHandler> handler;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    test::LoopbackServer server{test::Security::tls};
    // The map has timestamp 77, and only b.js (200000 bytes) is absent from the shipped map, which
    // yields the record {"size":200000,"timestamp":77} checked below.
    std::string map = R"({"ts":77,"files":[{"path":"a.js","md5":")" + hashedKey("alpha") +
                      R"(","ts":1,"size":5},{"path":"b.js","md5":")" + hashedKey(std::string(200000, 'b')) +
                      R"(","ts":1,"size":200000}]})";
    std::vector<GObjectPtr<SoupServerMessage>> held;
};

// Failure code 12 is expected for a non-URL, a non-HTTP scheme, a relative path, and a missing
// parameter.
TEST_F(UpdateWebObjectTest, ArgumentsMustBeURLs) {
    for (const char* argument : {"\"not a url\"", "\"ftp://127.0.0.1/x\"", "\"relative/path\""}) {
        SCOPED_TRACE(argument);
        EXPECT_EQ(answers(call("updateFileList", argument), "f"), std::vector<std::string>{", 12)"});
        EXPECT_EQ(answers(call("updateMissingFiles", argument), "f"), std::vector<std::string>{", 12)"});
    }
    EXPECT_EQ(answers(call("updateFileList", std::nullopt), "f"), std::vector<std::string>{", 12)"});
}

TEST_F(UpdateWebObjectTest, ListsThenDownloadsWithProgressStepsThenInstalls) {
    // Nothing listed yet: nothing is missing, so success at once without progress.
    fs::create_directories(directory.path() / "Update Storage");
    // An empty list with timestamp 0 means nothing is pending before any updateFileList.
    writeFileAtomically(directory.path() / "Update Storage" / "missingFilesList.json", R"({"ts":0,"files":[]})");
    auto nothing = call("updateMissingFiles", quoted(server.url("/package")));
    EXPECT_EQ(answers(nothing, "s"), std::vector<std::string>{", true)"});
    EXPECT_TRUE(answers(nothing, "e").empty());

    auto list = call("updateFileList", quoted(server.url("/map")));
    ASSERT_EQ(answers(list, "s").size(), 1u);
    // substr(2, size - 3) strips the leading ", " and the trailing ")", so ", {...})" becomes
    // "{...}".
    auto record = nlohmann::json::parse(answers(list, "s")[0].substr(2, answers(list, "s")[0].size() - 3));
    EXPECT_EQ(record, (nlohmann::json{{"size", 200000}, {"timestamp", 77}}));

    auto scripts = call("updateMissingFiles", quoted(server.url("/package")));
    auto extras = answers(scripts, "e");
    ASSERT_GE(extras.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(extras.front().substr(2, extras.front().size() - 3)).at("step"), 0);
    int lastStep = 0;
    double lastProgress = -1;
    for (const auto& extra : extras) {
        auto progress = nlohmann::json::parse(extra.substr(2, extra.size() - 3));
        const int step = progress.at("step");
        const double fraction = progress.at("progress");
        // Steps never go back. Within one step the fraction never drops; it restarts from -1 when
        // the step changes (0 is the download, 1 the install).
        ASSERT_GE(step, lastStep) << "download progress after install progress";
        if (step != lastStep) lastProgress = -1;
        EXPECT_GE(fraction, lastProgress);
        EXPECT_LE(fraction, 1.0);
        lastStep = step;
        lastProgress = fraction;
    }
    EXPECT_EQ(lastStep, 1);
    EXPECT_EQ(answers(scripts, "s"), std::vector<std::string>{", true)"});
    // The success comes after every progress answer.
    EXPECT_LT(std::find(scripts.begin(), scripts.end(), "__bridge.callBackWithID(\"e\", " + extras.back().substr(2)),
              std::find(scripts.begin(), scripts.end(), "__bridge.callBackWithID(\"s\", true)"));
    // After the install, the manager stored the map's timestamp, 77.
    EXPECT_EQ(settings.integerValue(settings::kCurrentTimeStamp), 77);
}

TEST_F(UpdateWebObjectTest, CancelStopsTheDownloadWith301) {
    call("updateFileList", quoted(server.url("/map")));
    // Cancel is posted only once /stall has paused the request, so the download is surely in
    // flight when it stops.
    auto scripts = call("updateMissingFiles", quoted(server.url("/stall")), [&] {
        ASSERT_TRUE(mainqueue::runUntil([&] { return !held.empty(); }, 10s));
        auto cancelBody = nlohmann::json{{"name", "update.cancelCurrentRequest"}, {"success", "cs"}, {"failure", "cf"}};
        handler->didReceive(cancelBody, cancelBody.dump());
    });
    EXPECT_EQ(answers(scripts, "f"), std::vector<std::string>{", 301)"});
    // "cancelCurrentRequest" answers nothing of its own.
    EXPECT_TRUE(answers(scripts, "cs").empty());
    EXPECT_TRUE(answers(scripts, "cf").empty());
    // A cancelled download never reaches the installer.
    EXPECT_TRUE(installer->installs.empty());
}

}  // namespace
}  // namespace pp
