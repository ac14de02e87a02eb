// Attacks on the running container's local server, from outside the page: other programs and
// pages on this machine that know (or guess) its port. Each test launches the real container on a
// test desktop and talks to its server over loopback.

#include "base/MainQueue.h"
#include "core/container/Container.h"

#include "core/server/RequestProxy.h"
#include "core/storage/StorageEnvironment.h"
#include "support/ContainerTestSupport.h"
#include "support/HttpTestClient.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <glib.h>
#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace pp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSecret = "SECRET-OUTSIDE-THE-CONTAINER";

class ServerAttack : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(home.root() / "secret.txt") << kSecret;
        ContainerConfiguration configuration;
        if (bundle.empty()) bundle = home.copyOfDemoBundle();
        configuration.bundleRoot = bundle;
        configuration.picturesDirectory = home.root() / "Pictures";
        container = std::make_unique<Container>(std::move(configuration), desktop);
        auto launched = container->launch();
        ASSERT_TRUE(launched) << launched.error().message;
    }

    RequestProxy& server() { return container->server(); }
    std::string host() { return "Host: 127.0.0.1:" + std::to_string(server().port()); }
    std::string session() { return server().sessionCookieName() + "=" + server().sessionCookieValue(); }

    std::optional<test::HttpReply> send(const std::string& target, const std::vector<std::string>& lines) {
        return test::httpExchange(server().port(), test::rawRequest("GET", target, lines));
    }

    // One request to the load/save module as the page sends it (through the proxy path, for the
    // host "container.projects"); the main loop runs until the answer arrives.
    test::HttpReply loadSave(const std::string& method, const std::string& path,
                             const std::optional<std::string>& body = std::nullopt) {
        std::vector<std::string> lines{host(), "Cookie: " + session()};
        if (body) lines.push_back("Content-Length: " + std::to_string(body->size()));
        const std::string request =
            test::rawRequest(method, "/__veq_proxy/container.projects" + path, lines, body.value_or(""));
        const int port = server().port();
        const bool head = method == "HEAD";
        auto reply = std::async(std::launch::async, [=] { return test::httpExchange(port, request, head); });
        while (reply.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            g_main_context_iteration(nullptr, FALSE);
        }
        auto answer = reply.get();
        EXPECT_TRUE(answer) << method << " " << path << ": no answer";
        return answer.value_or(test::HttpReply{});
    }

    fs::path loadSaveFolder() { return home.root() / "Pictures" / container->bundle().name(); }

    test::TestHome home;
    test::TestDesktop desktop;
    fs::path bundle;
    std::unique_ptr<Container> container;
};

// Every entry below a folder (links not followed), with the contents of its files.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            std::ifstream file(entry.path(), std::ios::binary);
            entries[name] = std::string(std::istreambuf_iterator<char>(file), {});
        } else {
            entries[name] = "/";
        }
    }
    return entries;
}

TEST_F(ServerAttack, EveryRouteRefusesForeignHostsAndMissingSessions) {
    const std::string port = std::to_string(server().port());
    const std::string name = server().sessionCookieName();
    const std::vector<std::vector<std::string>> refused = {
        {"Host: evil.example:" + port, "Cookie: " + session()},
        {"Host: localhost:" + port, "Cookie: " + session()},
        {"Host: 127.0.0.1", "Cookie: " + session()},
        {"Host: 127.0.0.1:" + port + ".evil.example", "Cookie: " + session()},
        {"Cookie: " + session()},
        {host()},
        {host(), "Cookie: " + name + "="},
        {host(), "Cookie: " + name + "=" + std::string(64, '0')},
        {host(), "Cookie: PP_SESSION=" + server().sessionCookieValue()},
        {host(), "Origin: http://127.0.0.1:8080"},
        {host(), "Authorization: Basic " + server().sessionCookieValue()},
    };
    const fs::path fileStorage = container->storage()->locations().fileStorageRoot / "unprotectedFileStorage";
    std::ofstream(fileStorage / "mine.json") << "{\"mine\":1}";
    const std::vector<std::string> targets = {"/_webapp/index.html", "/_data/mine.json",
                                              "/_file" + fs::canonical(fileStorage / "mine.json").string(),
                                              "/__veq_proxy/example.com/", "/_nothing/x"};
    for (const auto& target : targets) {
        ASSERT_EQ(send(target, {host(), "Cookie: " + session()}).value_or(test::HttpReply{}).status == 403, false)
            << target;
        for (const auto& lines : refused) {
            auto reply = send(target, lines);
            ASSERT_TRUE(reply) << target;
            // Refused before any route runs (a request the parser cannot take is refused too).
            EXPECT_TRUE(reply->status == 403 || reply->status == 400) << target << " " << lines.front();
            EXPECT_TRUE(reply->body == "Forbidden" || reply->body == "Bad Request") << reply->body;
        }
    }
}

// A page of another origin that has the session cookie (cookies do not tell ports apart, so a
// page on another port of the server's address is sent it) neither reads nor writes through the
// server: no answer grants it access, and a request that names its origin is refused before any
// route runs, writes to the user's projects included.
TEST_F(ServerAttack, OtherOriginsWithTheSessionCookieNeitherReadNorWrite) {
    const std::string port = std::to_string(server().port());
    const fs::path projects = home.root() / "Pictures" / container->bundle().name();
    fs::create_directories(projects);
    const auto exchange = [&](const std::string& method, const std::string& target, std::vector<std::string> lines,
                              const std::string& body = {}) {
        lines.insert(lines.begin(), {host(), "Cookie: " + session()});
        if (method != "GET") lines.push_back("Content-Length: " + std::to_string(body.size()));
        // The routes the page may use answer on the main thread, which runs here meanwhile.
        auto pending = std::async(std::launch::async,
                                  [port = server().port(), text = test::rawRequest(method, target, lines, body)] {
                                      return test::httpExchange(port, text);
                                  });
        mainqueue::runUntil([&] { return pending.wait_for(0s) == std::future_status::ready; }, 10s);
        return pending.get().value_or(test::HttpReply{});
    };
    for (const char* origin :
         {"http://127.0.0.1:8080", "http://127.0.0.1:1", "http://localhost:8080", "https://evil.example", "null"}) {
        SCOPED_TRACE(origin);
        const std::string originLine = std::string("Origin: ") + origin;
        for (const char* target :
             {"/_webapp/index.html", "/_data/data/hello.json", "/__veq_proxy/container.projects/"}) {
            const auto reply = exchange("GET", target, {originLine});
            EXPECT_EQ(reply.status, 403) << target;
            EXPECT_EQ(reply.headerCount("Access-Control-Allow-Origin"), 0u) << target;
        }
        EXPECT_EQ(exchange("POST", "/__veq_proxy/container.projects/stolen.json", {originLine}, "{}").status, 403);
        EXPECT_EQ(exchange("DELETE", "/__veq_proxy/container.projects/", {originLine}).status, 403);
    }
    EXPECT_FALSE(fs::exists(projects / "stolen.json"));
    // The page itself (its own origin, or no Origin on a plain GET) is served, and still no answer
    // grants another origin access while debugging is off.
    const auto own = exchange("GET", "/_webapp/index.html", {"Origin: http://127.0.0.1:" + port});
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.headerCount("Access-Control-Allow-Origin"), 0u);
    EXPECT_EQ(exchange("POST", "/__veq_proxy/container.projects/mine.json", {"Origin: http://127.0.0.1:" + port}, "{}")
                  .status,
              200);
    EXPECT_TRUE(fs::exists(projects / "mine.json"));
}

// Targets made to leave the served folders, in the spellings that path tricks use.
std::vector<std::string> traversalCorpus(const fs::path& storageFolder, const fs::path& secretFile) {
    const std::vector<std::string> ups = {"..",         "%2e%2e", "%2E%2E", ".%2e", "%2e.",
                                          "%252e%252e", "..%00",  "....",   ".. ",  "..\\"};
    const std::vector<std::string> separators = {"/", "%2f", "%2F", "//", "/./", "\\"};
    std::vector<std::string> targets;
    for (const char* route : {"/_file", "/_data", "/_webapp"}) {
        for (const auto& up : ups) {
            for (const auto& separator : separators) {
                for (int depth : {1, 3, 12}) {
                    std::string climb;
                    for (int i = 0; i < depth; ++i) climb += up + separator;
                    targets.push_back(std::string(route) + "/" + climb + "etc/passwd");
                    targets.push_back(std::string(route) + "/" + climb + secretFile.relative_path().string());
                    targets.push_back(std::string(route) + storageFolder.string() + "/" + climb +
                                      secretFile.filename().string());
                }
            }
        }
        targets.push_back(std::string(route) + secretFile.string());
        targets.push_back(std::string(route) + "/etc/passwd");
        targets.push_back(std::string(route) + "//etc/passwd");
        targets.push_back(std::string(route) + "/etc/passwd%00.png");
        targets.push_back(std::string(route) + "/proc/self/environ");
        targets.push_back(std::string(route) + "/link-out/secret.txt");
        targets.push_back(std::string(route) + "/secret-link.txt");
        targets.push_back(std::string(route) + storageFolder.string() + "/secret-link.txt");
        targets.push_back(std::string(route) + storageFolder.string() + "/link-out/secret.txt");
    }
    return targets;
}

TEST_F(ServerAttack, TraversalCorpusNeverReachesFilesOutside) {
    const fs::path storageFolder =
        fs::canonical(container->storage()->locations().fileStorageRoot / "unprotectedFileStorage");
    const fs::path secret = fs::canonical(home.root() / "secret.txt");
    // Links inside the page's storage that lead out of it.
    fs::create_symlink(secret, storageFolder / "secret-link.txt");
    fs::create_directory_symlink(secret.parent_path(), storageFolder / "link-out");

    const auto targets = traversalCorpus(storageFolder, secret);
    std::optional<test::HttpTestConnection> connection;
    int answered = 0;
    for (const auto& target : targets) {
        // A refused request may end its connection; the next one then opens a new one.
        if (!connection) connection.emplace(server().port());
        auto reply = connection->exchange(test::rawRequest("GET", target, {host(), "Cookie: " + session()}));
        if (!reply) {
            connection.emplace(server().port());
            reply = connection->exchange(test::rawRequest("GET", target, {host(), "Cookie: " + session()}));
        }
        ASSERT_TRUE(reply) << target;
        ++answered;
        EXPECT_NE(reply->status, 200) << target;
        EXPECT_EQ(reply->body.find(kSecret), std::string::npos) << target;
        EXPECT_EQ(reply->body.find("root:"), std::string::npos) << target;
    }
    EXPECT_GT(answered, 1000);
}

// Another process that opens `count` connections to the server and sends nothing on them until
// it is released (when this object goes). It may open more descriptors than this process.
class SilentFlood {
public:
    SilentFlood(int port, int count, rlim_t descriptors) {
        if (::pipe(m_ready) != 0 || ::pipe(m_release) != 0) return;
        m_child = ::fork();
        if (m_child != 0) return;
        rlimit high{};
        ::getrlimit(RLIMIT_NOFILE, &high);
        high.rlim_cur = std::min<rlim_t>(high.rlim_max, descriptors);
        ::setrlimit(RLIMIT_NOFILE, &high);
        std::vector<int> sockets;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
            if (socket < 0) break;
            if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                sockets.push_back(socket);
        }
        char byte = 1;
        (void)!::write(m_ready[1], &byte, 1);
        (void)!::read(m_release[0], &byte, 1);
        ::_exit(0);
    }
    ~SilentFlood() {
        if (m_child > 0) {
            char byte = 1;
            (void)!::write(m_release[1], &byte, 1);
            int status = 0;
            ::waitpid(m_child, &status, 0);
        }
        for (int descriptor : {m_ready[0], m_ready[1], m_release[0], m_release[1]}) {
            if (descriptor >= 0) ::close(descriptor);
        }
    }
    SilentFlood(const SilentFlood&) = delete;
    SilentFlood& operator=(const SilentFlood&) = delete;

    // Waits until every connection of the flood is open.
    bool connected() {
        char byte = 0;
        return m_child > 0 && ::read(m_ready[0], &byte, 1) == 1;
    }

private:
    int m_ready[2] = {-1, -1};
    int m_release[2] = {-1, -1};
    pid_t m_child = -1;
};
// Another program (a sync client, say) swaps a folder inside the load/save folder for a link to a
// folder outside it, over and over, while the page reads, writes and deletes in that folder:
// whichever state each step of a request meets, nothing outside is read, written or removed.
TEST_F(ServerAttack, LoadSaveFolderSwapNeverReachesOutside) {
    const fs::path projects = loadSaveFolder();
    const fs::path outside = home.root() / "outside";
    fs::create_directories(projects / "project");
    fs::create_directories(outside);
    std::ofstream(projects / "project" / "data.json") << "inside";
    std::ofstream(outside / "data.json") << kSecret;
    std::ofstream(outside / "keep.json") << kSecret;
    fs::create_directory_symlink(outside, projects / "swapped");
    const auto outsideBefore = snapshot(outside);

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const std::string folder = (projects / "project").string();
        const std::string link = (projects / "swapped").string();
        while (!stop.load(std::memory_order_relaxed)) {
            if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });
    int leaked = 0;
    int tries = 0;
    const auto start = std::chrono::steady_clock::now();
    for (; tries < 1000 && std::chrono::steady_clock::now() - start < 25s; ++tries) {
        auto read = loadSave("GET", "/project/data.json");
        if (read.body.find(kSecret) != std::string::npos) ++leaked;
        loadSave("POST", "/project/written-" + std::to_string(tries) + ".json?overwrite=true", "written");
        loadSave("DELETE", "/project/keep.json");
    }
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), tries);
    EXPECT_EQ(leaked, 0) << "of " << tries << " reads";
    // Nothing was written or removed outside.
    EXPECT_EQ(snapshot(outside), outsideBefore);
}

// No operation takes the load/save folder itself as its target: removing it would remove every
// project (and with an empty bundle name the whole Pictures folder), so these answer 400 and leave
// the folder as it was. Listing the folder's files stays what the page uses it for.
TEST_F(ServerAttack, LoadSaveFolderItselfIsNeverTheTarget) {
    const fs::path projects = loadSaveFolder();
    fs::create_directories(projects / "sub");
    std::ofstream(projects / "a.json") << "a";
    std::ofstream(projects / "sub" / "b.json") << "b";
    const auto before = snapshot(projects);
    struct Case {
        std::string method;
        std::string path;
        std::optional<std::string> body;
    };
    const std::vector<Case> cases = {
        {"DELETE", "", {}},
        {"DELETE", "/", {}},
        {"DELETE", "//", {}},
        {"DELETE", "/./", {}},
        {"DELETE", "/.", {}},
        {"DELETE", "/%2e", {}},
        {"PUT", "/", "x"},
        {"PUT", "", "x"},
        {"GET", "", {}},
        {"GET", "/.", {}},
        {"GET", "/?a=1", {}},
        {"HEAD", "/", {}},
        {"POST", "/", "x"},
        {"POST", "/?overwrite=true", "x"},
        {"POST", "?overwrite=true", "x"},
        {"POST", "/?rename=moved", {}},
        {"POST", "/a.json?rename=.", {}},
        {"POST", "/a.json?rename=", {}},
        {"POST", "/sub/b.json?rename=./", {}},
    };
    for (const auto& request : cases) {
        SCOPED_TRACE(request.method + " \"" + request.path + "\"");
        auto reply = loadSave(request.method, request.path, request.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(snapshot(projects), before);
    }
    auto listing = loadSave("GET", "/");
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(listing.body, R"({"files":["a.json"]})");
}

// Many silent connections from another process while this one may open only a few descriptors:
// the server never runs out of them, and serves again within its header time-out.
TEST_F(ServerAttack, IdleFloodWithFewDescriptors) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 1200) GTEST_SKIP() << "the flood needs 1200 descriptors in its own process";
    // A server started under a low limit caps its connections below it.
    container.reset();
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    SetUp();
    const int port = server().port();

    std::optional<test::HttpReply> reply;
    {
        SilentFlood flood(port, 1100, 4096);
        ASSERT_TRUE(flood.connected());

        // While the flood holds its connections, the server is answered again once the silent ones
        // have timed out, and it never used up its descriptors.
        const auto start = std::chrono::steady_clock::now();
        while (!reply && std::chrono::steady_clock::now() - start < 30s) {
            reply = send("/_webapp/index.html", {host(), "Cookie: " + session()});
            if (!reply) std::this_thread::sleep_for(200ms);
        }
        std::size_t descriptors = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++descriptors;
        EXPECT_LT(descriptors, 256u);
    }
    ASSERT_TRUE(reply) << "no answer during the flood";
    EXPECT_EQ(reply->status, 200);
    // After the flood, at once.
    auto after = send("/_webapp/index.html", {host(), "Cookie: " + session()});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);

    container.reset();
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// The page's own request is answered while 1,100 silent connections are open, at the first try and
// under either connection cap (the default, and a low descriptor limit's): the server makes room
// for it by closing the connection that waited longest for a request, instead of turning it away
// until time-outs free places.
TEST_F(ServerAttack, PageIsAnsweredDuringASilentFlood) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 1200) GTEST_SKIP() << "the flood needs 1200 descriptors in its own process";
    for (const rlim_t serverDescriptors : {saved.rlim_cur, rlim_t(256)}) {
        SCOPED_TRACE("descriptor limit " + std::to_string(serverDescriptors));
        container.reset();
        rlimit limit = saved;
        limit.rlim_cur = serverDescriptors;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        SetUp();
        {
            SilentFlood flood(server().port(), 1100, 4096);
            ASSERT_TRUE(flood.connected());
            auto reply = send("/_webapp/index.html", {host(), "Cookie: " + session()});
            ASSERT_TRUE(reply) << "the page's request during the flood was not answered";
            EXPECT_EQ(reply->status, 200);
        }
        container.reset();
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
}

}  // namespace
}  // namespace pp
