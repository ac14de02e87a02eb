/*
 * Launches the real container against a copy of the demo bundle on a test desktop and checks what
 * the launch leaves behind. ContainerLaunch builds a Container from a configuration that points at
 * the copied bundle and a Pictures folder under the test home, and get sends one GET over loopback
 * with the Host line and, if asked, the session cookie the server made at launch. One test follows
 * a successful launch through settings, the desktop, the page's routes and the web objects. The
 * other removes one file per case from a fresh copy of the bundle and checks the failure's message
 * and what stays unbuilt.
 */
#include "core/container/Container.h"

#include "base/Settings.h"
#include "core/server/RequestProxy.h"
#include "core/storage/StorageEnvironment.h"
#include "support/ContainerTestSupport.h"
#include "support/HttpTestClient.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pp {
namespace {

// Reads the file in binary mode, so the comparison with a served body is byte for byte.
std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Creates missing parent folders first, so a write into a storage folder that does not exist yet
// still lands.
void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class ContainerLaunch : public ::testing::Test {
protected:
    test::TestHome home;
    test::TestDesktop desktop;
    // Declared after home, so home is built before copyOfDemoBundle is called on it; each test
    // gets its own copy and may change it freely.
    std::filesystem::path bundle = home.copyOfDemoBundle();

    // Builds the container but does not launch it; each test calls launch itself to check its
    // result.
    std::unique_ptr<Container> makeContainer() {
        ContainerConfiguration configuration;
        configuration.bundleRoot = bundle;
        configuration.picturesDirectory = home.root() / "Pictures";
        return std::make_unique<Container>(std::move(configuration), desktop);
    }

    static std::optional<test::HttpReply> get(Container& container, const std::string& target, bool withSession) {
        RequestProxy& server = container.server();
        std::vector<std::string> lines{"Host: 127.0.0.1:" + std::to_string(server.port())};
        if (withSession) lines.push_back("Cookie: " + server.sessionCookieName() + "=" + server.sessionCookieValue());
        return test::httpExchange(server.port(), test::rawRequest("GET", target, lines));
    }
};

// The launch builds everything the page needs before its first request: the server on a port it
// remembers, the page's files behind the session cookie, the layered storage behind "_data", the
// update manager's version check and the bridge's registry.
TEST_F(ContainerLaunch, BuildsTheServerTheStoragesAndTheRegistry) {
    auto container = makeContainer();
    auto launched = container->launch();
    ASSERT_TRUE(launched) << launched.error().message;
    RequestProxy& server = container->server();

    // The port saved in settings must be the one the server actually listens on.
    EXPECT_EQ(container->settings().integerValue(settings::kProxyPort), server.port());
    EXPECT_GE(desktop.cacheCleanings, 1) << "the web views' caches are cleared before the server starts";
    EXPECT_EQ(container->settings().stringValue(settings::kVersionNumber), container->bundle().shortVersion())
        << "the version check ran at launch";

    // With the session the start page is served exactly as it is in the bundle; without it the
    // answer is 403 and holds no HTML.
    auto page = get(*container, "/_webapp/index.html", true);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, contentsOf(bundle / "sync/webapp/index.html"));
    auto refused = get(*container, "/_webapp/index.html", false);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->body.find("<html"), std::string::npos);

    // "_data": the bundle's database, shadowed by a file the page wrote.
    const auto shipped = get(*container, "/_data/version.json", true);
    ASSERT_TRUE(shipped);
    EXPECT_EQ(shipped->status, 200);
    EXPECT_NE(shipped->body.find("\"version\""), std::string::npos) << shipped->body;
    // A file of the same name written to the unprotected storage shadows the bundle's database at
    // the next request.
    writeFile(container->storage()->locations().fileStorageRoot / "unprotectedFileStorage" / "version.json",
              R"({"version": "written by the page"})");
    const auto written = get(*container, "/_data/version.json", true);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->status, 200);
    EXPECT_EQ(written->body, R"({"version": "written by the page"})");
    auto noSession = get(*container, "/_data/version.json", false);
    ASSERT_TRUE(noSession);
    EXPECT_EQ(noSession->status, 403);

    std::vector<std::string> names;
    // The vector comparison checks the order in which the objects were registered as well as their
    // names.
    for (const auto& object : container->webObjects()) names.push_back(object->name());
    EXPECT_EQ(names, (std::vector<std::string>{"general", "picture", "file", "text", "webview", "notifications",
                                               "update", "orientation", "project"}));
    EXPECT_TRUE(container->messageHandler());
    // The desktop's modal session must use the same cookie name as the server, or its requests
    // would be refused.
    EXPECT_EQ(desktop.modalSessionCookieName, server.sessionCookieName());
}

// A launch that cannot go on comes back as the failure that ends the program, with the text that
// is logged and printed.
TEST_F(ContainerLaunch, FailuresComeBackAsValues) {
    // removed is relative to the bundle root; message builds the expected text from the broken
    // copy's root; serverStarted says whether a port was saved before the failure.
    struct Case {
        const char* name;
        std::filesystem::path removed;
        std::function<std::string(const std::filesystem::path&)> message;
        bool serverStarted;
    };
    const std::vector<Case> cases{
        {"no start page", "sync/webapp/index.html",
         [](const std::filesystem::path& root) {
             return "The bundle " + root.string() + " has no sync/webapp/index.html";
         },
         false},
        {"no bundle database", "sync/bundleStorage/bundle.db",
         [](const std::filesystem::path& root) {
             return "The installation is broken: " + (root / "sync/bundleStorage/bundle.db").string();
         },
         true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case copies the bundle into a folder named after the case, so the cases never share
        // a broken bundle.
        const auto broken = home.root() / testCase.name;
        std::filesystem::copy(bundle, broken, std::filesystem::copy_options::recursive);
        std::filesystem::remove(broken / testCase.removed);
        ContainerConfiguration configuration;
        configuration.bundleRoot = broken;
        Container container(std::move(configuration), desktop);
        auto launched = container.launch();
        ASSERT_FALSE(launched);
        // rfind at position 0 checks only that the message begins with the expected text; more
        // text may follow.
        EXPECT_EQ(launched.error().message.rfind(testCase.message(broken), 0), 0u) << launched.error().message;
        EXPECT_TRUE(container.webObjects().empty());
        EXPECT_FALSE(container.messageHandler());
        // A nonzero saved port shows the server had started: a missing start page stops the launch
        // before the server, a missing database after it.
        EXPECT_EQ(container.settings().integerValue(settings::kProxyPort) != 0, testCase.serverStarted);
    }
}

}  // namespace
}  // namespace pp
