/*
 * Tests crash reporting end to end: the test program starts itself again as a child that installs
 * the crash handler and then crashes with a segmentation fault. The parent reads the report the
 * handler wrote into the pending directory, starts a CrashReportManager that asks a recording UI
 * for consent, and checks the multipart upload received by an HTTPS test server. Fixture tests
 * build a bundle whose settings hold the upload address and secret, and point the manager at a
 * directory of log files. Other tests cover declined and failed uploads, a missing secret, the log
 * attachment, backtrace demangling and which files count as pending.
 */
#include "base/Bundle.h"
#include "core/selfupdate/CrashHandler.h"
#include "core/selfupdate/CrashReportManager.h"
#include "core/selfupdate/HttpsTestServer.h"
#include "core/selfupdate/RecordingUI.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>

// Where the child crashes; exported under this plain name so its backtrace can be checked.
volatile uintptr_t g_invalidAddress = 8;
// volatile keeps the compiler from folding the address, so the write really goes to address 8 and
// the report shows address 0x8.
extern "C" __attribute__((noinline)) void passepartoutTestCrashWithInvalidWrite() {
    // The write to a fixed invalid address is the crash under test; no optimisation matters here.
    *reinterpret_cast<volatile int*>(g_invalidAddress) = 1;  // NOLINT(performance-no-int-to-ptr)
}

namespace pp::crashtest {
// A C++ frame above the crash, to show that backtraces are demangled.
__attribute__((noinline)) void crashInsideNamespace(int depth) {
    // The crash runs only for a positive depth, so the frame exists at run time and is not removed
    // as dead code.
    if (depth > 0) passepartoutTestCrashWithInvalidWrite();
    // An empty asm after the call keeps it from being a tail call, so this function's frame stays
    // on the stack for the backtrace.
    asm volatile("");
}
}  // namespace pp::crashtest

namespace pp {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildVariable = "PP_CRASH_CHILD_DIRECTORY";

// Runs only inside the child process that the crash test starts; skipped otherwise.
TEST(CrashChild, WritesAReportWhenCrashing) {
    const char* directory = std::getenv(kChildVariable);
    // The variable is set only by runCrashingChild, so in a normal test run this test is skipped.
    if (!directory) GTEST_SKIP() << "runs only as the child of the crash test";
    ASSERT_TRUE(installCrashHandler(directory, "application: Crash Test\nversion: 9.9 (99)\n"));
    crashtest::crashInsideNamespace(1);
}

// Runs in the child before exec; a zero core limit stops the intended crash from leaving a core
// file.
void withoutCoreDumps(gpointer) {
    struct rlimit none {
        0, 0
    };
    setrlimit(RLIMIT_CORE, &none);
}

// Starts this test program again as a child that crashes; answers its wait status.
int runCrashingChild(const std::filesystem::path& pendingDirectory) {
    // Runs the same test binary, found through /proc, and the filter keeps the child to the
    // crashing test alone.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=CrashChild.WritesAReportWhenCrashing";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    gchar** environment = g_environ_setenv(g_get_environ(), kChildVariable, pendingDirectory.c_str(), TRUE);
    int status = 0;
    GErrorHolder error;
    const bool spawned = g_spawn_sync(nullptr, argv, environment, G_SPAWN_STDOUT_TO_DEV_NULL, withoutCoreDumps, nullptr,
                                      nullptr, nullptr, &status, error.out());
    g_strfreev(environment);
    EXPECT_TRUE(spawned) << error.message();
    return status;
}

class CrashReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::TestCertificates::shared().ok()) << "openssl could not make the test certificates";
        server.answer("/reports", {201, "{}", "application/json"});
        std::filesystem::create_directories(dir.path() / "logs");
        // Written out of date order, so the attachment's name order and not the write order is
        // what decides which log is sent.
        for (const char* day : {"2026-12-05", "2026-12-01", "2026-12-03"}) {
            std::ofstream(dir.path() / "logs" / (std::string("passepartout-") + day + ".log"))
                << "log of " << day << "\n";
        }
        writeBundle({});
        manager.onReportsHandled = [this](size_t sent, size_t pending) { outcomes.emplace_back(sent, pending); };
    }

    void writeBundle(const nlohmann::json& extra) {
        nlohmann::json info = {{"CFBundleName", "Demo"},
                               {"CFBundleShortVersionString", "1.0"},
                               {"CFBundleVersion", "10"},
                               {"CRASH_REPORT_APP_SECRET", "s3cret"},
                               {"CRASH_REPORT_URL", server.url("/reports")}};
        // Entries in extra replace the defaults with the same key; anything other than an object
        // adds nothing.
        if (extra.is_object()) info.update(extra);
        const auto root = dir.path() / "bundle";
        std::filesystem::create_directories(root / "strings");
        std::ofstream(root / "Info.json") << info.dump();
        std::filesystem::copy_file(std::filesystem::path(PP_SOURCE_DIR) / "bundles/demo/strings/en.json",
                                   root / "strings/en.json", std::filesystem::copy_options::overwrite_existing);
        bundle = std::make_unique<Bundle>(root);
    }

    FileLogger fileLogger() {
        const auto logs = dir.path() / "logs";
        // Lists the directory each time it is called, in the order directory_iterator gives, so
        // the manager must order the files itself.
        return FileLogger{[logs] {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(logs)) files.push_back(entry.path());
            return files;
        }};
    }

    std::filesystem::path pending() const { return dir.path() / "pending"; }

    void writeReport(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(pending());
        std::ofstream(pending() / name) << text;
    }

    // Uses the fixture's bundle, recording UI and pending directory; this process installs no
    // signal handler.
    bool start() {
        return manager.startCrashReports(
            fileLogger(), {bundle.get(), &ui, pending(), CrashReportManager::Configuration::SignalHandler::skip});
    }

    // Waits until onReportsHandled has reported at least one outcome, or ten seconds have passed.
    bool waitForOutcome() {
        return mainqueue::runUntil([&] { return !outcomes.empty(); }, 10s);
    }

    test::TrustTestCA trust;
    test::TemporaryDirectory dir;
    test::TestServer server;
    test::RecordingUI ui;
    std::unique_ptr<Bundle> bundle;
    CrashReportManager manager;
    std::vector<std::pair<size_t, size_t>> outcomes;
};

TEST_F(CrashReportTest, CrashOfAChildIsReportedAndSentAfterConsent) {
    const int status = runCrashingChild(pending());
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    // The child must die by the signal itself, not exit after catching it.
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    auto reports = pendingCrashReports(pending());
    ASSERT_EQ(reports.size(), 1u);
    const std::string& text = reports[0].text;
    for (const char* expected :
         {"application: Crash Test\n", "version: 9.9 (99)\n", "signal: 11 SIGSEGV\n", "address: 0x8\n", "(main thread)",
          "backtrace:\n", "passepartoutTestCrashWithInvalidWrite"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " missing in\n" << text;
    }
    for (const auto& entry : std::filesystem::directory_iterator(pending())) {
        // Only finished .report files may remain; no temporary file from writing the report is
        // left behind.
        EXPECT_EQ(entry.path().extension(), ".report") << "left behind: " << entry.path();
    }

    ASSERT_TRUE(start());
    EXPECT_TRUE(manager.holdsFileLogger());
    ASSERT_TRUE(waitForOutcome());
    // One report sent and none left pending.
    EXPECT_EQ(outcomes[0], std::make_pair(size_t{1}, size_t{0}));

    ASSERT_EQ(ui.prompts.size(), 1u);
    EXPECT_EQ(ui.prompts[0].title, bundle->localized("app.microsoftAppCenter.crashReport.title"));
    // Each prompt string must be localized text, not the raw key, which shows the strings file was
    // loaded.
    EXPECT_NE(ui.prompts[0].title, "app.microsoftAppCenter.crashReport.title");
    EXPECT_NE(ui.prompts[0].buttonSend, "app.microsoftAppCenter.crashReport.buttonSend");
    EXPECT_NE(ui.prompts[0].buttonNotSend, "app.microsoftAppCenter.crashReport.buttonNotSend");
    EXPECT_NE(ui.prompts[0].message, "app.microsoftAppCenter.crashReport.message");

    ASSERT_EQ(server.requests().size(), 1u);
    const test::ReceivedRequest& request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    // The bundle's secret is sent as a bearer token.
    EXPECT_EQ(request.headers.at("Authorization"), "Bearer s3cret");
    GBytesPtr body(g_bytes_new(request.body.data(), request.body.size()));
    SoupMultipart* multipart =
        soup_multipart_new_from_message(soup_server_message_get_request_headers(request.message.get()), body.get());
    ASSERT_NE(multipart, nullptr);
    ASSERT_EQ(soup_multipart_get_length(multipart), 2);
    std::map<std::string, std::pair<std::string, std::string>> parts;  // name -> file name, text
    for (int index = 0; index < 2; ++index) {
        SoupMessageHeaders* headers = nullptr;
        GBytes* partBody = nullptr;
        ASSERT_TRUE(soup_multipart_get_part(multipart, index, &headers, &partBody));
        GHashTable* parameters = nullptr;
        ASSERT_TRUE(soup_message_headers_get_content_disposition(headers, nullptr, &parameters));
        const char* name = static_cast<const char*>(g_hash_table_lookup(parameters, "name"));
        const char* fileName = static_cast<const char*>(g_hash_table_lookup(parameters, "filename"));
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(partBody, &size));
        // Parts are keyed by form-field name, so the check below does not depend on part order.
        parts[name ? name : ""] = {fileName ? fileName : "", std::string(data, size)};
        g_hash_table_destroy(parameters);
    }
    soup_multipart_free(multipart);
    EXPECT_EQ(parts["report"].second, text);
    EXPECT_EQ(parts["log"].first, "log");
    // The log attachment is the file whose name sorts first, not the one written last.
    EXPECT_EQ(parts["log"].second, "log of 2026-12-01\n");
    EXPECT_TRUE(pendingCrashReports(pending()).empty());
}

TEST_F(CrashReportTest, DeclinedReportsAreNeverSent) {
    writeReport("crash-1-1.report", "signal: 11 SIGSEGV\n");
    ui.crashDecision = CrashReportDecision::doNotSend;
    ASSERT_TRUE(start());
    ASSERT_TRUE(waitForOutcome());
    // Drains after the outcome so a late upload would still show up.
    test::drainMainQueue(200ms);
    EXPECT_EQ(ui.prompts.size(), 1u);
    EXPECT_TRUE(server.requests().empty());
    // A declined report is removed as well as left unsent.
    EXPECT_TRUE(pendingCrashReports(pending()).empty());
}

TEST_F(CrashReportTest, ReportsStayPendingWhenSendingFails) {
    test::TestServer plain(test::TestServer::Scheme::http);
    plain.answer("/reports", {200, "{}"});
    struct Case {
        const char* name;
        std::string address;
        unsigned status;
    };
    const Case cases[] = {
        {"server error", server.url("/reports"), 500},
        {"unreachable", "https://127.0.0.1:1/reports", 200},
        {"plain http", plain.url("/reports"), 200},
        {"no address", "", 200},
    };
    for (const auto& c : cases) {
        writeReport("crash-1-1.report", "signal: 6 SIGABRT\n");
        writeReport("crash-2-2.report", "signal: 11 SIGSEGV\n");
        writeBundle({{"CRASH_REPORT_URL", c.address}});
        // Resets the status on every case, so only the first case meets a server error.
        server.answer("/reports", {c.status, "{}"});
        // A fresh manager for each case, so nothing started in the previous case carries over.
        CrashReportManager fresh;
        std::optional<std::pair<size_t, size_t>> outcome;
        fresh.onReportsHandled = [&](size_t sent, size_t left) { outcome.emplace(sent, left); };
        ASSERT_TRUE(fresh.startCrashReports(
            fileLogger(), {bundle.get(), &ui, pending(), CrashReportManager::Configuration::SignalHandler::skip}));
        ASSERT_TRUE(mainqueue::runUntil([&] { return outcome.has_value(); }, 10s)) << c.name;
        // Nothing sent and both reports still pending.
        EXPECT_EQ(*outcome, std::make_pair(size_t{0}, size_t{2})) << c.name;
        EXPECT_EQ(pendingCrashReports(pending()).size(), 2u) << c.name;
    }
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(CrashReportTest, WithoutASecretNothingStarts) {
    writeReport("crash-1-1.report", "signal: 11 SIGSEGV\n");
    // An empty string, a number and null each count as no secret.
    for (const nlohmann::json& secret : {nlohmann::json(""), nlohmann::json(42), nlohmann::json()}) {
        writeBundle({{"CRASH_REPORT_APP_SECRET", secret}});
        CrashReportManager fresh;
        EXPECT_FALSE(fresh.startCrashReports(
            fileLogger(), {bundle.get(), &ui, pending(), CrashReportManager::Configuration::SignalHandler::skip}));
        EXPECT_FALSE(fresh.holdsFileLogger());
        EXPECT_FALSE(fresh.isStarted());
    }
    test::drainMainQueue(200ms);
    EXPECT_TRUE(ui.prompts.empty());
    // Without a secret the manager neither prompts nor deletes, so the report waits for a later
    // start.
    EXPECT_EQ(pendingCrashReports(pending()).size(), 1u);
}

TEST_F(CrashReportTest, AttachmentIsTheOldestKeptLogFile) {
    // No attachment before startCrashReports has supplied a file logger.
    EXPECT_TRUE(manager.crashReportAttachments({}).empty()) << "no file logger yet";
    ASSERT_TRUE(start());
    auto attachments = manager.crashReportAttachments({});
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0].fileName, "log");
    EXPECT_EQ(attachments[0].text, "log of 2026-12-01\n");

    CrashReportManager unreadable;
    ASSERT_TRUE(unreadable.startCrashReports(
        FileLogger{
            [this] { return std::vector<std::filesystem::path>{dir.path() / "logs/passepartout-2000-01-01.log"}; }},
        {bundle.get(), &ui, pending(), CrashReportManager::Configuration::SignalHandler::skip}));
    EXPECT_TRUE(unreadable.crashReportAttachments({}).empty());
    CrashReportManager none;
    ASSERT_TRUE(
        none.startCrashReports(FileLogger{[] { return std::vector<std::filesystem::path>{}; }},
                               {bundle.get(), &ui, pending(), CrashReportManager::Configuration::SignalHandler::skip}));
    EXPECT_TRUE(none.crashReportAttachments({}).empty());
}

TEST(CrashReports, BacktracesAreDemangled) {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/lib/libpp.so(_ZN2pp3runEv+0x1c) [0x7f00]\n", "/usr/lib/libpp.so(pp::run()+0x1c) [0x7f00]\n"},
        {"./app(_ZN2pp3app4mainEi) [0x1]", "./app(pp::app::main(int)) [0x1]"},
        {"./app(main+0x10) [0x2]\n./app(+0x5) [0x3]", "./app(main+0x10) [0x2]\n./app(+0x5) [0x3]"},
        {"./app(_Znot a name+0x1) [0x4]", "./app(_Znot a name+0x1) [0x4]"},
        {"signal: 11 SIGSEGV\nthread: 7 (main thread)\n", "signal: 11 SIGSEGV\nthread: 7 (main thread)\n"},
    };
    for (const auto& [raw, demangled] : cases) EXPECT_EQ(demangleBacktrace(raw), demangled) << raw;
}

TEST_F(CrashReportTest, PartialReportsAreNotPending) {
    // Files starting with a dot that end in .partial, and files with any other extension, are
    // ignored.
    writeReport(".crash-3-3.partial", "signal: 11");
    writeReport("notes.txt", "not a report");
    writeReport("crash-2-2.report", "b");
    writeReport("crash-1-1.report", "a");
    auto reports = pendingCrashReports(pending());
    ASSERT_EQ(reports.size(), 2u);
    // Reports come back sorted by name, not in the order they were written.
    EXPECT_EQ(reports[0].text, "a");
    EXPECT_EQ(reports[1].text, "b");
}

}  // namespace
}  // namespace pp
