/*
 * Drives the load/save module end to end: each fixture test launches a container from a copy of
 * the demo bundle and sends raw HTTP requests through the local server's proxy path with the
 * session cookie. It then checks each answer's status, body and headers, and what the files below
 * Pictures/<bundle name> hold afterwards. Table-driven tests run their rows in order, so each row
 * sees the files that earlier rows left. Hostile names are checked by snapshotting the Pictures
 * and outside folders around each request, large saves by measuring resident memory, and the
 * empty-bundle-name case by calling the handler directly without a container.
 */
#include "core/loadsave/LoadSaveURLHandler.h"

#include "core/server/RequestProxy.h"
#include "support/ContainerTestSupport.h"
#include "support/HttpTestClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

namespace pp {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, so its
// absence shows up as a mismatch in the comparisons.
std::string contentsOf(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Creates any missing parent folders first, so tests can place a file at any depth without
// preparing its folders.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every entry below a folder (links not followed), with the contents of its files.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    // Keys are paths relative to the folder, so two snapshots of the same tree compare equal, and
    // the ordered map makes the comparison independent of directory order.
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        // A link is recorded by its target text, and the iterator does not descend through links
        // by default, so what lies behind a link is seen only if that place is snapshotted too.
        if (entry.is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            entries[name] = contentsOf(entry.path());
        } else {
            // Folders and other non-regular entries get a fixed marker, so only their presence is
            // compared.
            entries[name] = "/";
        }
    }
    return entries;
}

// A launched container whose load/save module is reached as the page reaches it: through the
// local server's proxy path with the session cookie, for the host "container.projects".
class LoadSaveModule : public ::testing::Test {
protected:
    test::TestHome home;
    test::TestDesktop desktop;
    // Created by launch; folder() and send() dereference it, so they are called only after launch.
    std::unique_ptr<Container> container;

    void launch(std::optional<fs::path> pictures) {
        ContainerConfiguration configuration;
        configuration.bundleRoot = home.copyOfDemoBundle();
        configuration.picturesDirectory = std::move(pictures);
        container = std::make_unique<Container>(std::move(configuration), desktop);
        auto launched = container->launch();
        ASSERT_TRUE(launched) << launched.error().message;
    }

    // The folder the module serves: the bundle's name below home's Pictures folder, which does not
    // exist until a save creates it.
    fs::path folder() const { return home.root() / "Pictures" / container->bundle().name(); }

    // Sends one request and runs the main loop until its answer arrives.
    test::HttpReply send(const std::string& method, const std::string& path,
                         const std::optional<std::string>& body = std::nullopt) {
        RequestProxy& server = container->server();
        // The Host header names the local server and the cookie carries the session, as the page's
        // own requests do. Content-Length is added only when there is a body, so a missing body
        // and an empty one reach the module differently.
        std::vector<std::string> lines{"Host: 127.0.0.1:" + std::to_string(server.port()),
                                       "Cookie: " + server.sessionCookieName() + "=" + server.sessionCookieValue()};
        if (body) lines.push_back("Content-Length: " + std::to_string(body->size()));
        const std::string request =
            test::rawRequest(method, "/__veq_proxy/container.projects" + path, lines, body.value_or(""));
        const int port = server.port();
        const bool head = method == "HEAD";
        // The exchange runs on another thread while the loop below keeps dispatching the default
        // GLib main context until it finishes, so whatever the server does on that context can run
        // while the reply is awaited; head tells the client not to expect a body.
        auto reply = std::async(std::launch::async, [=] { return test::httpExchange(port, request, head); });
        while (reply.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            g_main_context_iteration(nullptr, FALSE);
        }
        auto answer = reply.get();
        EXPECT_TRUE(answer) << method << " " << path << ": no answer";
        // A missing answer is recorded as a failure and replaced by a default reply, so the
        // caller's checks still run and fail on their own.
        return answer.value_or(test::HttpReply{});
    }
};

// Each row runs on the state the rows before it left; `after` checks the folder afterwards.
struct Row {
    const char* label;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    int status;
    // Expected body; it is not compared for HEAD rows.
    std::string answer;
    // Left empty for rows whose effect on the folder is not checked; the loop calls it only when
    // set.
    std::function<void(const fs::path& folder)> after = {};
};

// Rows depend on their order: a.json is saved, refused twice, overwritten to "two" and later
// renamed to b.json. The later rename of a.json is therefore a rename of a missing file, and the
// last rows act on b.json.
TEST_F(LoadSaveModule, AnswersEveryOperationThroughTheProxy) {
    launch(home.root() / "Pictures");
    const fs::path projects = folder();
    // holds and absent build the `after` check for one name, capturing it by value so the returned
    // check outlives the call.
    auto holds = [](const std::string& name, const std::string& text) {
        return [=](const fs::path& folder) { EXPECT_EQ(contentsOf(folder / name), text) << name; };
    };
    auto absent = [](const std::string& name) {
        return [=](const fs::path& folder) { EXPECT_FALSE(fs::exists(folder / name)) << name; };
    };
    // Overwrite must be exactly "true": TRUE and 1 answer 422 and leave "one". A request with no
    // body answers 500 "Body empty", while an empty body saves an empty file. A GET with a query
    // lists only with end=/, so /x/y/?ext=json reads /x/y and answers 404. Successful writes echo
    // the decoded request path.
    const std::vector<Row> rows = {
        {"listing a folder that is not there yet", "GET", "/", {}, 404, "/"},
        {"check of a missing file", "HEAD", "/a.json", {}, 404, ""},
        {"save creates the folders on the way", "POST", "/x/y/z.json", "zed", 200, "/x/y/z.json",
         holds("x/y/z.json", "zed")},
        {"save", "POST", "/a.json", "one", 200, "/a.json", holds("a.json", "one")},
        {"save over an existing file", "POST", "/a.json", "two", 422, "/a.json", holds("a.json", "one")},
        {"overwrite=TRUE is not true", "POST", "/a.json?overwrite=TRUE", "two", 422, "/a.json", holds("a.json", "one")},
        {"overwrite=1 is not true", "POST", "/a.json?overwrite=1", "two", 422, "/a.json", holds("a.json", "one")},
        {"overwrite=true replaces", "POST", "/a.json?overwrite=true", "two", 200, "/a.json", holds("a.json", "two")},
        {"save without a body", "POST", "/a.json?overwrite=true", {}, 500, "Body empty", holds("a.json", "two")},
        {"parameters without rename save", "POST", "/c.json?foo=1", "see", 200, "/c.json", holds("c.json", "see")},
        {"an escaped name", "POST", "/my%20project.json", "mine", 200, "/my project.json",
         holds("my project.json", "mine")},
        {"an empty body is a body", "POST", "/empty.json", "", 200, "/empty.json", holds("empty.json", "")},
        {"save below a file", "POST", "/a.json/inner.json", "x", 500, "Not a directory"},
        {"check of a file", "HEAD", "/a.json", {}, 200, ""},
        {"check of a folder", "HEAD", "/x", {}, 200, ""},
        {"read", "GET", "/a.json", {}, 200, "two"},
        {"read of an escaped name", "GET", "/my%20project.json", {}, 200, "mine"},
        {"read of a folder", "GET", "/x", {}, 404, "/x"},
        {"read of a missing file", "GET", "/missing.json", {}, 404, "/missing.json"},
        {"a GET with a query is a listing only when the URL ends with /", "GET", "/x/y/?ext=json", {}, 404, "/x/y"},
        {"a listing with a filter", "GET", "/x/y/?ext=json&end=/", {}, 200, R"({"files":["z.json"]})"},
        {"rename",
         "POST",
         "/a.json?rename=b.json",
         {},
         200,
         "/a.json",
         [](const fs::path& folder) {
             // Only the new name remains, holding the content a.json had after the overwrite.
             EXPECT_FALSE(fs::exists(folder / "a.json"));
             EXPECT_EQ(contentsOf(folder / "b.json"), "two");
         }},
        {"rename onto an existing file",
         "POST",
         "/c.json?rename=b.json",
         {},
         500,
         "/c.json",
         [](const fs::path& folder) {
             // A rename onto an existing name answers 500, and both files keep their contents.
             EXPECT_EQ(contentsOf(folder / "c.json"), "see");
             EXPECT_EQ(contentsOf(folder / "b.json"), "two");
         }},
        {"rename of a missing file", "POST", "/a.json?rename=d.json", {}, 404, "/a.json", absent("d.json")},
        {"rename is relative to the folder, not to the file's folder",
         "POST",
         "/x/y/z.json?rename=x/z.json",
         {},
         200,
         "/x/y/z.json",
         holds("x/z.json", "zed")},
        {"rename into a missing folder",
         "POST",
         "/b.json?rename=nowhere/b.json",
         {},
         500,
         "/b.json",
         holds("b.json", "two")},
        {"delete of a missing file", "DELETE", "/missing.json", {}, 200, "/missing.json"},
        {"delete of a folder and its files", "DELETE", "/x", {}, 200, "/x", absent("x")},
        {"delete", "DELETE", "/c.json", {}, 200, "/c.json", absent("c.json")},
        {"another method", "PUT", "/b.json", "x", 404, "Not implemented", holds("b.json", "two")},
        {"a parameter named twice", "POST", "/b.json?overwrite=true&overwrite=false", "x", 400,
         "Parameter named twice: overwrite", holds("b.json", "two")},
        {"a parameter named twice in a read", "GET", "/b.json?a=1&a=2", {}, 400, "Parameter named twice: a"},
    };
    // Every reply, errors included, is checked for the octet-stream type and for the absence of a
    // CORS header.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto reply = send(row.method, row.path, row.body);
        EXPECT_EQ(reply.status, row.status);
        // HEAD answers carry no body, so only their status is compared.
        if (row.method != "HEAD") {
            EXPECT_EQ(reply.body, row.answer);
        }
        EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), std::nullopt);
        // Each row's folder check runs right after its request, before the next row changes the
        // folder.
        if (row.after) row.after(projects);
    }
    // No temporary file of the saves is left behind.
    for (const auto& entry : fs::recursive_directory_iterator(projects)) {
        // A leftover whose name starts with a dot counts as a temporary file of a save; after the
        // delete rows only b.json, empty.json and my project.json remain to be visited.
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
}

// Hidden files, folders and links are not listed; "ext" compares exactly.
TEST_F(LoadSaveModule, ListsTheRegularFilesOfAFolder) {
    launch(home.root() / "Pictures");
    const fs::path list = folder() / "list";
    // One entry per case: a matching name, an extension differing only in case, a hidden file, a
    // folder and a link carrying the extension, and a name with no extension.
    writeFile(list / "a.prj", "a");
    writeFile(list / "b.PRJ", "b");
    writeFile(list / ".c.prj", "c");
    fs::create_directories(list / "d.prj");
    fs::create_symlink(list / "a.prj", list / "e.prj");
    writeFile(list / "f", "no extension");

    // Listing order is not fixed, so names are sorted before comparing.
    auto names = [](const std::string& body) {
        auto files = nlohmann::json::parse(body).at("files").get<std::vector<std::string>>();
        std::sort(files.begin(), files.end());
        return files;
    };
    auto all = send("GET", "/list/");
    ASSERT_EQ(all.status, 200);
    // Only a.prj, b.PRJ and f are visible regular files that are not links.
    EXPECT_EQ(names(all.body), (std::vector<std::string>{"a.prj", "b.PRJ", "f"}));
    // With ext=prj only a.prj matches, since b.PRJ differs in case; end=/ keeps the GET a listing
    // despite the query.
    auto filtered = send("GET", "/list/?ext=prj&end=/");
    ASSERT_EQ(filtered.status, 200);
    EXPECT_EQ(filtered.body, R"({"files":["a.prj"]})");
    // d.prj is an empty folder, so its listing is an empty array rather than a 404.
    auto empty = send("GET", "/list/d.prj/");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, R"({"files":[]})");
    // A trailing slash after a file asks to list something that is not a folder, so the answer is
    // 404 with the path, minus the slash, as its body.
    auto file = send("GET", "/list/a.prj/");
    EXPECT_EQ(file.status, 404);
    EXPECT_EQ(file.body, "/list/a.prj");

    // A name that is no UTF-8 cannot go into the JSON answer: it is left out (logged), and the
    // folder's other files are listed.
    test::LogCapture log;
    // Per the comment above, the name holds a byte that is not valid UTF-8 on its own.
    writeFile(list / "bad" / "caf\xe9.prj", "latin-1 name");
    writeFile(list / "bad" / "good.prj", "good");
    auto bad = send("GET", "/list/bad/");
    EXPECT_EQ(bad.status, 200);
    EXPECT_EQ(bad.body, R"({"files":["good.prj"]})");
    EXPECT_TRUE(log.contains("W | LSM Not listing a file whose name is not UTF-8 in /list/bad"));
    // Reading a file of the same folder still works after the listing that skipped a name.
    EXPECT_EQ(send("GET", "/list/a.prj").body, "a");
}

// Names from the page never reach outside the folder: whatever they say, nothing outside is read,
// written, moved or removed, and the folder itself stays as it was.
TEST_F(LoadSaveModule, RefusesNamesThatLeaveTheFolder) {
    launch(home.root() / "Pictures");
    const fs::path projects = folder();
    const fs::path outside = home.root() / "outside";
    writeFile(outside / "secret.txt", "secret");
    writeFile(projects / "inside.json", "inside");
    writeFile(projects / "sub" / "kept.json", "kept");
    // out points at the outside folder and secret-link at a file there. dangling's relative target
    // resolves from the project folder to home/outside/new-folder, which does not exist, so a save
    // through it would create it.
    fs::create_symlink(outside, projects / "out");
    fs::create_symlink(outside / "secret.txt", projects / "secret-link");
    fs::create_symlink("../../outside/new-folder", projects / "dangling");
    // The container's own folders change while it runs; these two must not.
    auto state = [&] { return std::make_pair(snapshot(home.root() / "Pictures"), snapshot(outside)); };
    const auto before = state();

    struct Hostile {
        std::string method;
        std::string path;
        std::optional<std::string> body;
    };
    // Covers plain and percent-encoded dot segments and slashes in either case, paths through each
    // link, and a NUL byte. Also covers rename targets that climb, are absolute or pass through a
    // link, renaming or deleting a file behind a link, deleting the link itself, and deleting the
    // folder's parent.
    const std::vector<Hostile> cases = {
        {"GET", "/../../outside/secret.txt", {}},
        {"GET", "/%2e%2e/%2E%2E/outside/secret.txt", {}},
        {"GET", "/..%2f..%2foutside%2fsecret.txt", {}},
        {"GET", "/sub/..%2F..%2F..%2Foutside/secret.txt", {}},
        {"GET", "/out/secret.txt", {}},
        {"GET", "/secret-link", {}},
        {"HEAD", "/out/secret.txt", {}},
        {"GET", "/out/", {}},
        {"GET", "/a%00.json", {}},
        {"POST", "/../escaped.json", "x"},
        {"POST", "/out/new.json", "x"},
        {"POST", "/out/secret.txt?overwrite=true", "x"},
        {"POST", "/dangling/new.json", "x"},
        {"POST", "/inside.json?rename=../moved.json", {}},
        {"POST", "/inside.json?rename=sub/../../moved.json", {}},
        {"POST", "/inside.json?rename=%2e%2e%2fmoved.json", {}},
        {"POST", "/inside.json?rename=/moved.json", {}},
        {"POST", "/inside.json?rename=out/moved.json", {}},
        {"POST", "/out/secret.txt?rename=stolen.txt", {}},
        {"DELETE", "/out", {}},
        {"DELETE", "/out/secret.txt", {}},
        {"DELETE", "/..", {}},
        {"DELETE", "/sub/../..", {}},
    };
    for (const auto& hostile : cases) {
        SCOPED_TRACE(hostile.method + " " + hostile.path);
        auto reply = send(hostile.method, hostile.path, hostile.body);
        // Each must be refused with 400 and leave both trees exactly as they were before the first
        // request.
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(state(), before);
    }
    // A path that only looks absolute stays inside: "//x" is the file x of the folder.
    auto doubled = send("GET", "//inside.json");
    EXPECT_EQ(doubled.status, 200);
    EXPECT_EQ(doubled.body, "inside");
}

// Without a Pictures folder there is no load/save folder: reads answer 404 with the path, writes
// 500 "No write access to folder", and nothing is created anywhere.
TEST_F(LoadSaveModule, AnswersWithoutAPicturesFolder) {
    // With no Pictures directory there is no folder; the rows try each operation once.
    launch(std::nullopt);
    const std::vector<Row> rows = {
        {"check", "HEAD", "/a.json", {}, 404, ""},
        {"read", "GET", "/a.json", {}, 404, "/a.json"},
        {"list", "GET", "/", {}, 404, "/"},
        {"save", "POST", "/a.json", "x", 500, "No write access to folder"},
        {"rename", "POST", "/a.json?rename=b.json", {}, 500, "No write access to folder"},
        {"delete", "DELETE", "/a.json", {}, 500, "No write access to folder"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto reply = send(row.method, row.path, row.body);
        EXPECT_EQ(reply.status, row.status);
        if (row.method != "HEAD") {
            EXPECT_EQ(reply.body, row.answer);
        }
    }
    // No Pictures folder was created by any of the requests.
    EXPECT_FALSE(fs::exists(home.root() / "Pictures"));
    EXPECT_FALSE(fs::exists(container->bundle().name()));
}

// The process's resident memory and its peak since the last reset, in bytes.
std::uint64_t statusValue(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
    }
    return 0;
}

// Bytes that differ from one piece to the next and from one body to the next.
void fillPiece(std::string& piece, unsigned body, std::uint64_t index) {
    // Mixes the body number into the high bits and the piece index through a multiplication, so
    // bodies and pieces start from different states. The loop then steps a shift-and-xor generator
    // and stores each 8-byte state in turn. Trailing bytes short of 8 are left as they were, but 1
    // MiB pieces are filled whole.
    std::uint64_t state = (std::uint64_t{body} << 40) ^ (index * 0x9E3779B97F4A7C15ull) ^ 0x2545F4914F6CDD1Dull;
    for (std::size_t at = 0; at + 8 <= piece.size(); at += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(piece.data() + at, &state, 8);
    }
}

// Four large saves at once: each body goes to its file as it arrives, so the process's resident
// memory grows by far less than one body, and every file holds its body byte for byte.
TEST_F(LoadSaveModule, ConcurrentLargeSavesAreNotHeldInMemory) {
    launch(home.root() / "Pictures");
    constexpr unsigned kSaves = 4;
    constexpr std::size_t kPiece = 1024 * 1024;
    constexpr std::uint64_t kPieces = 96;
    // 96 pieces of 1 MiB make each body 96 MiB, and the four together 384 MiB.
    constexpr std::uint64_t kBodySize = kPiece * kPieces;
    RequestProxy& server = container->server();
    const int port = server.port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
    const std::string cookie = "Cookie: " + server.sessionCookieName() + "=" + server.sessionCookieValue();

    // The peak is measured from here on.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one, so the
    // peak read later covers only these saves.
    const std::uint64_t before = statusValue("VmRSS");
    std::vector<std::future<std::optional<test::HttpReply>>> replies;
    for (unsigned save = 0; save < kSaves; ++save) {
        // Each save has its own thread and connection. The header declares the full length and the
        // body follows in 1 MiB pieces generated on the fly, so no sending thread holds a whole
        // body.
        replies.push_back(std::async(std::launch::async, [=]() -> std::optional<test::HttpReply> {
            test::HttpTestConnection connection(port, 120);
            if (!connection.connected()) return std::nullopt;
            const std::string header =
                test::rawRequest("POST", "/__veq_proxy/container.projects/large/" + std::to_string(save) + ".bin",
                                 {host, cookie, "Content-Length: " + std::to_string(kBodySize)});
            if (!connection.send(header)) return std::nullopt;
            std::string piece(kPiece, '\0');
            for (std::uint64_t index = 0; index < kPieces; ++index) {
                fillPiece(piece, save, index);
                if (!connection.send(piece)) return std::nullopt;
            }
            return connection.read();
        }));
    }
    // The main context keeps being dispatched until all four threads finish, so the server can
    // take in the four bodies at the same time.
    for (auto& reply : replies) {
        while (reply.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            g_main_context_iteration(nullptr, FALSE);
        }
    }
    const std::uint64_t peak = statusValue("VmHWM");
    for (unsigned save = 0; save < kSaves; ++save) {
        auto reply = replies[save].get();
        ASSERT_TRUE(reply) << save;
        EXPECT_EQ(reply->status, 200) << reply->body;
    }
    // Together the bodies are 384 MiB; held whole (and copied on their way) they raised the
    // peak by more than that.
    EXPECT_LT(peak - std::min(peak, before), 48u * 1024 * 1024) << "peak " << peak << ", before " << before;

    std::string expected(kPiece, '\0');
    std::string actual(kPiece, '\0');
    // Each file is regenerated piece by piece from the same body and index and compared one MiB at
    // a time, so the check also holds only two pieces in memory.
    for (unsigned save = 0; save < kSaves; ++save) {
        const fs::path file = folder() / "large" / (std::to_string(save) + ".bin");
        ASSERT_EQ(fs::file_size(file), kBodySize) << file;
        std::ifstream stream(file, std::ios::binary);
        for (std::uint64_t index = 0; index < kPieces; ++index) {
            fillPiece(expected, save, index);
            stream.read(actual.data(), static_cast<std::streamsize>(kPiece));
            ASSERT_TRUE(actual == expected) << file << " differs in MiB " << index;
        }
    }
}

// With an empty bundle name the load/save folder is the Pictures folder itself: no operation takes
// it as its target (removing it would remove every picture there), and files below it still work.
TEST(LoadSaveModuleFolder, EmptyBundleNameNeverTouchesThePicturesFolderItself) {
    test::TemporaryDirectory home;
    const fs::path pictures = home.path() / "Pictures";
    writeFile(pictures / "holiday.jpg", "picture");
    // Built directly, without a container, and with an empty bundle name, so its base folder is
    // pictures itself.
    LoadSaveURLHandler module(pictures, "");
    ASSERT_EQ(module.baseFolderURL(), pictures);
    auto call = [&](const std::string& method, const std::string& url,
                    const std::optional<std::string>& body = std::nullopt) {
        // Each call waits on a promise that the response handler fulfils; a handler called without
        // a response gives status 0.
        std::promise<std::optional<ServerResponse>> answered;
        auto handler = std::make_shared<ResponseHandler>(
            [&answered](std::optional<ServerResponse> response) { answered.set_value(std::move(response)); });
        module.handle(url, method, body, handler);
        auto response = answered.get_future().get();
        return response ? response->status : 0;
    };
    // The folder itself is addressed with a trailing slash, without one, or through ./; deleting
    // it, renaming it or saving over it all answer 400.
    EXPECT_EQ(call("DELETE", "https://container.projects/"), 400);
    EXPECT_EQ(call("DELETE", "https://container.projects"), 400);
    EXPECT_EQ(call("DELETE", "https://container.projects/./"), 400);
    EXPECT_EQ(call("POST", "https://container.projects/?rename=elsewhere"), 400);
    EXPECT_EQ(call("POST", "https://container.projects/?overwrite=true", std::string("x")), 400);
    EXPECT_EQ(contentsOf(pictures / "holiday.jpg"), "picture");
    EXPECT_FALSE(fs::exists(pictures / "elsewhere"));

    // Names below the folder are still served: a file can be saved and deleted, and the folder can
    // be listed.
    EXPECT_EQ(call("POST", "https://container.projects/a.json", std::string("x")), 200);
    EXPECT_EQ(call("DELETE", "https://container.projects/a.json"), 200);
    EXPECT_EQ(call("GET", "https://container.projects/"), 200);
}

}  // namespace
}  // namespace pp
