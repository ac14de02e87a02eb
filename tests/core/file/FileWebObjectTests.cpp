/*
 * Drives the file web object through the message handler as the page does and checks the scripts
 * sent back. The fixture layers four storages (protected, unprotected, an updated bundle, a
 * shipped bundle), a panel that records its arguments and answers with panelChoice, and a readable
 * predicate that allows only paths under the fixture's temporary folder. send wraps one call in
 * the bridge's JSON with callback names built from a tag, and answersFor picks that tag's
 * callbacks out of the recorded scripts; call drains the main queue at once, while transferCall
 * runs it until a condition holds. FileTransferWebTest adds a TLS loopback server for downloads,
 * uploads and cancellations.
 */
#include "core/file/FileWebObject.h"
#include "support/RecordingSink.h"

#include "base/MainQueue.h"
#include "base/Text.h"
#include "core/bridge/MessageHandler.h"
#include "core/common/LocalURL.h"
#include "core/storage/MultiLevelFileStorage.h"
#include "core/transfer/FileTransfer.h"
#include "storage/StorageTestSupport.h"
#include "transfer/LoopbackServer.h"
#include "transfer/RawTargetServer.h"
#include "transfer/ZipFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace pp {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

using test::RecordingSink;

// The answers of one call, by callback: success, failure and extra values as JSON texts.
struct Answers {
    // Each list keeps the order in which the scripts arrived; a callback called without a value
    // appears as an empty string.
    std::vector<std::string> success, failure, extra;
    bool operator==(const Answers&) const = default;
};

// Lets a failed expectation print all three lists of an Answers.
std::ostream& operator<<(std::ostream& out, const Answers& answers) {
    auto list = [&](const char* label, const std::vector<std::string>& values) {
        out << label << "[";
        for (const auto& value : values) out << value << ";";
        out << "] ";
    };
    list("success", answers.success);
    list("failure", answers.failure);
    list("extra", answers.extra);
    return out;
}

// Transfers trust the test certificate authority, so the TLS loopback server is accepted, and keep
// their temporary files in the fixture's folder, where the deflate bomb test looks for leftovers.
FileTransfer::Options transferOptions(const fs::path& temporary) {
    FileTransfer::Options options;
    options.extraCertificateAuthorityFile = test::TestCertificates::shared().authorityFile;
    options.temporaryDirectory = temporary;
    return options;
}

class FileWebObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixes the local server port at 4711, so base URLs and _file addresses in the tests are
        // known in advance.
        setLocalServerPort(4711);
        protectedRoot = directory.path() / ".protectedFileStorage";
        unprotectedRoot = directory.path() / "unprotectedFileStorage";
        fs::create_directories(protectedRoot);
        fs::create_directories(unprotectedRoot);
        auto updated = test::makeUpdatedBundle(directory.path() / "Update Storage");
        auto shipped = test::makeApplicationBundle(directory.path() / "bundle", {{"index.html", "shipped index"},
                                                                                 {"data/shared.json", "shipped"},
                                                                                 {"data/shipped.json", "{}"},
                                                                                 {"shipped/inner/a.txt", "a"}});
        ASSERT_TRUE(updated && shipped);
        auto storage = std::make_shared<MultiLevelFileStorage>(StorageLayers{
            std::make_shared<FileSystemStorage>(protectedRoot, Protection::isProtected),
            std::make_shared<FileSystemStorage>(unprotectedRoot, Protection::unprotected), updated, shipped});
        // Records the types and the multiple flag it was asked for and completes at once with
        // panelChoice; an empty choice is answered as a cancelled panel.
        auto panel = [this](const std::vector<std::string>& types, bool multiple,
                            std::function<void(std::vector<fs::path>)> completion) {
            panelTypes = types;
            panelMultiple = multiple;
            completion(panelChoice);
        };
        // The fixture's folder stands for the container's own folders: the page may read there.
        const fs::path readableRoot = fs::canonical(directory.path());
        // Compares with the canonical root plus a slash, so a sibling folder whose name merely
        // begins with the root's name does not count as inside.
        auto readable = [readableRoot](const fs::path& realPath) {
            return realPath.native().rfind(readableRoot.native() + "/", 0) == 0;
        };
        object = std::make_shared<FileWebObject>(std::move(storage), transfer, panel, readable);
        handler = MessageHandler::create({object}).value();
        // Every script the handler would run in the page lands in sink instead.
        handler->setScriptSink(sink);
    }

    // Sends one call; answers arrive in `sink` and are read by `answersFor`.
    void send(const std::string& function, const std::optional<std::string>& parameters, const std::string& tag) {
        // The three callback names are the tag followed by s, f or e; for tag c3 they are c3s, c3f
        // and c3e, which answersFor tells apart.
        nlohmann::json body{
            {"name", "file." + function}, {"success", tag + "s"}, {"failure", tag + "f"}, {"extraCallback", tag + "e"}};
        // Without parameters the key is left out, not sent as null.
        if (parameters) body["parameters"] = *parameters;
        handler->didReceive(body, body.dump());
    }

    Answers answersFor(const std::string& tag) const {
        Answers answers;
        for (const auto& script : sink->scripts) {
            for (auto [suffix, list] :
                 {std::pair{"s", &answers.success}, std::pair{"f", &answers.failure}, std::pair{"e", &answers.extra}}) {
                // The closing quote ends the ID, so only scripts for exactly this callback match.
                const std::string head = "__bridge.callBackWithID(\"" + tag + suffix + "\"";
                if (script.rfind(head, 0) != 0) continue;
                std::string rest = script.substr(head.size());
                // A script that ends right after the ID carries no value; otherwise rest is ",
                // value)" and the value is cut out by skipping two characters and dropping the
                // closing parenthesis: ", true)" has size 7, so substr(2, 4) gives "true".
                list->push_back(rest == ")" ? "" : rest.substr(2, rest.size() - 3));
            }
        }
        return answers;
    }

    // A call answered at once.
    Answers call(const std::string& function, const std::optional<std::string>& parameters = std::nullopt) {
        // A fresh tag per call keeps answers of earlier calls, still in the sink, out of this
        // result.
        const std::string tag = "c" + std::to_string(++calls);
        send(function, parameters, tag);
        // Runs the queued work so the answers are in the sink before they are read.
        test::drainMainQueue();
        return answersFor(tag);
    }

    // A call whose answers arrive from the network: waits until `done` says they are complete.
    Answers transferCall(const std::string& function, const std::string& parameters,
                         const std::function<bool(const Answers&)>& done) {
        const std::string tag = "t" + std::to_string(++calls);
        send(function, parameters, tag);
        // Fails the test if the answers are not complete within 10 seconds, but still returns
        // whatever arrived.
        EXPECT_TRUE(mainqueue::runUntil([&] { return done(answersFor(tag)); }, 10s));
        return answersFor(tag);
    }

    // JSON-encodes a text, adding quotes and escapes, the form in which string parameters and
    // string answers travel.
    static std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

    test::TemporaryDirectory directory;
    fs::path protectedRoot, unprotectedRoot;
    // Built from directory's path, so it must stay declared after directory.
    FileTransfer transfer{transferOptions(directory.path())};
    std::vector<fs::path> panelChoice;
    std::vector<std::string> panelTypes;
    bool panelMultiple = false;
    std::shared_ptr<FileWebObject> object;
    std::shared_ptr<MessageHandler> handler;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    int calls = 0;
};

const std::string kTrue = "true";
// The storage error's raw value, then the dispatcher's inputInvalid.
std::vector<std::string> storageFailure(FileStorageError error) {
    return {std::to_string(rawValue(error)), "12"};
}

TEST_F(FileWebObjectTest, WritesReadsAndRemovesTextThroughTheLayers) {
    test::writeTextFile(unprotectedRoot / "data/shared.json", "page");
    test::writeTextFile(protectedRoot / "data/own.json", "mine");
    test::writeTextFile(unprotectedRoot / "data/sub/x.txt", "x");
    test::writeTextFile(protectedRoot / "mine/b.txt", "b");
    test::writeTextFile(protectedRoot / "mine/a.txt", "a");
    test::writeTextFile(unprotectedRoot / "mine/a.txt", "a");
    test::writeTextFile(unprotectedRoot / "mine/C.txt", "c");
    fs::create_directories(protectedRoot / "mine/sub");
    fs::create_directories(unprotectedRoot / "mine/sub");
    fs::create_directories(unprotectedRoot / "mine/other");
    test::writeTextFile(directory.path() / "outside.txt", "secret");
    // Latin-1 bytes that are not valid UTF-8; readText must still answer them as "café".
    test::writeTextFile(unprotectedRoot / "latin1.txt", "caf\xE9");

    // protected true writes into the protected root, false into the unprotected one, as the next
    // checks show.
    EXPECT_EQ(call("writeText", R"({"text":"Grüße\n\"q\"","path":"notes/a.txt","protected":true})").success,
              std::vector{kTrue});
    EXPECT_TRUE(fs::exists(protectedRoot / "notes/a.txt"));
    EXPECT_EQ(call("writeText", R"({"text":"u","path":"notes/b.txt","protected":false})").success, std::vector{kTrue});
    EXPECT_TRUE(fs::exists(unprotectedRoot / "notes/b.txt"));

    struct Case {
        std::string function;
        std::string path;
        Answers expected;
    };
    const std::vector<Case> cases = {
        {"readText", "notes/a.txt", {{quoted("Grüße\n\"q\"")}, {}, {}}},
        {"readText", "/data/shared.json", {{quoted("page")}, {}, {}}},
        {"readText", "data/shipped.json", {{quoted("{}")}, {}, {}}},
        {"readText", "latin1.txt", {{quoted("café")}, {}, {}}},
        {"readText", "missing.txt", {{}, storageFailure(FileStorageError::fileNotFound), {}}},
        {"readText", "../outside.txt", {{}, storageFailure(FileStorageError::inputInvalid), {}}},
        {"readText", "data/../../outside.txt", {{}, storageFailure(FileStorageError::inputInvalid), {}}},
        {"uri", "notes/a.txt", {{quoted("file://" + (protectedRoot / "notes/a.txt").string())}, {}, {}}},
        {"uri", "data/shipped.json", {{quoted("data/shipped.json")}, {}, {}}},
        {"uri", "nothing", {{}, storageFailure(FileStorageError::fileNotFound), {}}},
        {"uri", "../outside.txt", {{}, storageFailure(FileStorageError::inputInvalid), {}}},
        {"listFiles", "mine", {{R"(["C.txt","a.txt","b.txt"])"}, {}, {}}},
        {"listDirs", "/mine", {{R"(["other","sub"])"}, {}, {}}},
        {"listFiles", "none", {{"[]"}, {}, {}}},
        {"listFiles", "..", {{"[]"}, {}, {}}},
        {"isFile", "data/own.json", {{"true"}, {}, {}}},
        {"isFile", "data", {{"false"}, {}, {}}},
        {"isDir", "data", {{"true"}, {}, {}}},
        {"isDir", "shipped/inner", {{"true"}, {}, {}}},
        {"isFile", "shipped/inner/a.txt", {{"true"}, {}, {}}},
        {"isFile", "nothing.txt", {{}, storageFailure(FileStorageError::fileNotFound), {}}},
        {"isDir", "nothing", {{}, storageFailure(FileStorageError::fileNotFound), {}}},
        {"isFile", "../outside.txt", {{}, storageFailure(FileStorageError::fileNotFound), {}}},
    };
    // All three lists are compared, so an extra or missing callback fails the case too.
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.function, quoted(c.path)), c.expected) << c.function << " " << c.path;
    }

    EXPECT_EQ(call("remove", quoted("notes/a.txt")).success, std::vector{kTrue});
    EXPECT_FALSE(fs::exists(protectedRoot / "notes/a.txt"));
    // Removal and writing outside the storage are refused with inputInvalid; the next lines check
    // that nothing outside was removed or created.
    EXPECT_EQ(call("remove", quoted("../outside.txt")).failure, storageFailure(FileStorageError::inputInvalid));
    EXPECT_EQ(call("writeText", R"({"text":"x","path":"../escape.txt","protected":false})").failure,
              storageFailure(FileStorageError::inputInvalid));
    EXPECT_TRUE(fs::exists(directory.path() / "outside.txt"));
    EXPECT_FALSE(fs::exists(directory.path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(protectedRoot.parent_path() / "escape.txt"));
    // A request without a required key is refused by the dispatcher.
    EXPECT_EQ(call("writeText", R"({"text":"x","path":"p.txt"})").failure, std::vector<std::string>{"12"});
}

TEST_F(FileWebObjectTest, LocalBaseURLAndBinaryFiles) {
    // The base URL is the local server's address at the port fixed in SetUp, followed by the _data
    // route.
    EXPECT_EQ(call("getLocalBaseURL").success, std::vector{quoted("http://127.0.0.1:4711/_data")});

    // Holds a zero byte and 0xFF, so the answer must be the base64 of the exact bytes, not of
    // decoded text.
    const std::string bytes("\x00\x01\xFFpng", 6);
    test::writeTextFile(directory.path() / "bin.dat", bytes);
    test::writeTextFile(directory.path() / "empty.dat", "");
    EXPECT_EQ(call("readBinary", quoted((directory.path() / "bin.dat").string())).success,
              std::vector{quoted(base64Encode(bytes))});
    // An empty file answers an empty string as success, not a failure.
    EXPECT_EQ(call("readBinary", quoted((directory.path() / "empty.dat").string())).success, std::vector{quoted("")});
    test::LogCapture log;
    // A missing file and a folder both fail with 110.
    EXPECT_EQ(call("readBinary", quoted((directory.path() / "absent").string())).failure, std::vector{"110"s});
    EXPECT_EQ(call("readBinary", quoted(directory.path().string())).failure, std::vector{"110"s});
}

TEST_F(FileWebObjectTest, ReadsOnlyWhatThePageMayBeHandedOrTheUserChose) {
    test::TemporaryDirectory outside;
    test::writeTextFile(outside.path() / "secret.txt", "SECRET");
    test::writeTextFile(directory.path() / "mine.txt", "mine");
    fs::create_symlink(outside.path() / "secret.txt", directory.path() / "link.txt");
    fs::create_directory_symlink(outside.path(), directory.path() / "linked-folder");
    const std::string secret = (outside.path() / "secret.txt").string();

    test::LogCapture log;
    // Each path resolves outside the fixture's folder: the direct path, a link to the file, a file
    // behind a linked folder, a ".." climb, and system files; all fail with 110 only.
    for (const std::string& path : {secret, (directory.path() / "link.txt").string(),
                                    (directory.path() / "linked-folder" / "secret.txt").string(),
                                    (directory.path() / ".." / outside.path().filename() / "secret.txt").string(),
                                    std::string("/etc/passwd"), std::string("/proc/self/environ")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(call("readBinary", quoted(path)), (Answers{{}, {"110"}, {}}));
    }
    EXPECT_TRUE(log.contains("W | The page asked for a file it may not read: "));
    // A real file under the fixture's folder is read, answered as base64.
    EXPECT_EQ(call("readBinary", quoted((directory.path() / "mine.txt").string())).success,
              std::vector{quoted(base64Encode("mine"))});

    // A file the user chose in the open panel may be read for the rest of the run.
    panelChoice = {outside.path() / "secret.txt"};
    // One success answer holding the list of the chosen files.
    EXPECT_EQ(call("openFilePanel", R"({"types":[],"multiple":false})").success.size(), 1u);
    EXPECT_EQ(call("readBinary", quoted(secret)).success, std::vector{quoted(base64Encode("SECRET"))});
    // The permission covers only the chosen file, not other files of its folder.
    EXPECT_EQ(call("readBinary", quoted((outside.path() / "other.txt").string())).failure, std::vector{"110"s});
}

// "readText" reads only what lies inside the storages' own folders: a symbolic link there that
// leads out is refused, wherever it points, while one to another file of the folder is followed.
TEST_F(FileWebObjectTest, ReadTextStaysInsideTheStorageFolders) {
    test::TemporaryDirectory outside;
    test::writeTextFile(outside.path() / "secret.txt", "SECRET");
    // Beside the storages: readable through "readBinary", but no file of the storages.
    test::writeTextFile(directory.path() / "beside.txt", "BESIDE");
    test::writeTextFile(unprotectedRoot / "data/real.txt", "real");
    fs::create_symlink(outside.path() / "secret.txt", unprotectedRoot / "link.txt");
    fs::create_symlink(outside.path() / "secret.txt", protectedRoot / "own-link.txt");
    fs::create_symlink(directory.path() / "beside.txt", unprotectedRoot / "beside-link.txt");
    fs::create_symlink("../../beside.txt", unprotectedRoot / "data/relative.txt");
    fs::create_symlink("/etc/passwd", unprotectedRoot / "passwd.txt");
    fs::create_directory_symlink(outside.path(), unprotectedRoot / "linked-folder");
    // A link to another file inside the storage, which must still be followed; checked below.
    fs::create_symlink(unprotectedRoot / "data/real.txt", unprotectedRoot / "inner-link.txt");

    test::LogCapture log;
    // Each of these resolves outside the storage folders, beside.txt included, even though
    // readBinary may read that file; absolute, relative and folder links are all covered.
    for (const char* path : {"link.txt", "own-link.txt", "beside-link.txt", "data/relative.txt", "passwd.txt",
                             "linked-folder/secret.txt"}) {
        SCOPED_TRACE(path);
        const auto answers = call("readText", quoted(path));
        EXPECT_TRUE(answers.success.empty()) << answers;
        EXPECT_FALSE(answers.failure.empty()) << answers;
    }
    EXPECT_TRUE(log.contains("Refused a file that leads out of its storage"));
    // A path of the host is a path inside the storages.
    EXPECT_EQ(call("readText", quoted((outside.path() / "secret.txt").string())),
              (Answers{{}, storageFailure(FileStorageError::fileNotFound), {}}));

    // The inner link is followed and answers the target's text.
    EXPECT_EQ(call("readText", quoted("inner-link.txt")).success, std::vector{quoted("real")});
    EXPECT_EQ(call("readText", quoted("data/real.txt")).success, std::vector{quoted("real")});
    // readBinary's rule is the wider one, the fixture's folder, so the file readText refused
    // through a link is readable here by its path.
    EXPECT_EQ(call("readBinary", quoted((directory.path() / "beside.txt").string())).success,
              std::vector{quoted(base64Encode("BESIDE"))});
}

TEST_F(FileWebObjectTest, OpenPanelAnswersTheChosenFilesOrZeroWhenCancelled) {
    test::writeTextFile(directory.path() / "photo.JPG", "12345");
    test::writeTextFile(directory.path() / "README", "");
    const auto photo = directory.path() / "photo.JPG";
    const auto readme = directory.path() / "README";
    // Sets the photo's modification time to now, so lastModified can be checked against the clock.
    fs::last_write_time(photo, fs::file_time_type::clock::now());
    // The panel answers in this order, and the selections keep it.
    panelChoice = {readme, photo};

    auto answers = call("openFilePanel", R"({"types":["jpg","png"],"multiple":true})");
    EXPECT_EQ(panelTypes, (std::vector<std::string>{"jpg", "png"}));
    EXPECT_TRUE(panelMultiple);
    ASSERT_EQ(answers.success.size(), 1u);
    auto selections = nlohmann::json::parse(answers.success[0]);
    ASSERT_EQ(selections.size(), 2u);
    EXPECT_EQ(selections[0]["name"], "README");
    // A name without an extension gets the generic type; the upper-case "JPG" still maps to
    // image/jpeg.
    EXPECT_EQ(selections[0]["type"], "application/octet-stream");
    EXPECT_EQ(selections[0]["size"], 0);
    EXPECT_EQ(selections[1]["path"], photo.string());
    EXPECT_EQ(selections[1]["name"], "photo.JPG");
    EXPECT_EQ(selections[1]["size"], 5);
    EXPECT_EQ(selections[1]["type"], "image/jpeg");
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // lastModified is in milliseconds since the epoch; the tolerance is 60,000 ms, one minute.
    EXPECT_NEAR(selections[1]["lastModified"].get<double>(), static_cast<double>(now), 60000.0);

    panelChoice = {};
    // A cancelled panel answers only a failure, "0", with no success.
    EXPECT_EQ(call("openFilePanel", R"({"types":[],"multiple":false})"), (Answers{{}, {"0"}, {}}));
    EXPECT_FALSE(panelMultiple);
}

// Adds a TLS loopback server; each test registers the routes it needs.
class FileTransferWebTest : public FileWebObjectTest {
protected:
    test::LoopbackServer server{test::Security::tls};

    // A download calls success twice, so finished waits for two successes or any failure;
    // completed stops at the first answer of either kind.
    static bool finished(const Answers& answers) { return answers.success.size() >= 2 || !answers.failure.empty(); }
    static bool completed(const Answers& answers) { return !answers.success.empty() || !answers.failure.empty(); }

    // Requests to "/slow" are never answered: an upload there stays running until it is cancelled.
    std::vector<SoupServerMessage*> held;

    // Uploads a small file to `url` (on the "/slow" route) as call `id`; true once the server holds it.
    bool startHeldUpload(const std::string& url, const std::string& id) {
        // The handler pauses the message and keeps it, so the server never answers and the upload
        // stays in flight.
        server.handle("/slow", [this](SoupServerMessage* message, const std::string&) {
            soup_server_message_pause(message);
            held.push_back(message);
        });
        const auto file = directory.path() / "up.bin";
        test::writeTextFile(file, "bytes");
        nlohmann::json upload{{"url", url}, {"path", file.string()}, {"parameters", nlohmann::json::object()}};
        send("uploadFile", upload.dump(), id);
        // True once the server holds the request, so the upload can be cancelled from then on.
        return mainqueue::runUntil([&] { return !held.empty(); }, 10s);
    }
    void releaseHeld() {
        // Resumes the held messages so the server can finish them before the test ends.
        for (auto* message : held) soup_server_message_unpause(message);
    }
};

TEST_F(FileTransferWebTest, DownloadStoresTheFileOrTheUnpackedFolder) {
    server.handle("/files/a.json", [](SoupServerMessage* message, const std::string&) {
        test::answer(message, 200, "{\"downloaded\":1}");
    });
    const auto archive = directory.path() / "pack.zip";
    test::writeZip(archive, {{"one.txt", "1"}, {"dir/two.txt", "2"}});
    std::ifstream input(archive, std::ios::binary);
    const std::string zipBytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    server.handle("/files/pack.zip", [zipBytes](SoupServerMessage* message, const std::string&) {
        test::answer(message, 200, zipBytes, "application/zip");
    });
    server.handle("/missing", [](SoupServerMessage* message, const std::string&) { test::answer(message, 404, ""); });
    // A stale file in the target folder, to show that unpacking an archive replaces the folder's
    // contents.
    test::writeTextFile(unprotectedRoot / "packs/p/old.txt", "old");

    auto file = transferCall("downloadFile",
                             R"({"url":")" + server.url("/files/a.json") + R"(","path":"dl/a.json","protected":true})",
                             finished);
    // A successful download answers success twice and no failure.
    EXPECT_EQ(file.success, (std::vector{kTrue, kTrue}));
    EXPECT_TRUE(file.failure.empty());
    EXPECT_EQ(call("readText", quoted("dl/a.json")).success, std::vector{quoted("{\"downloaded\":1}")});
    EXPECT_TRUE(fs::exists(protectedRoot / "dl/a.json"));

    // A zip answer is unpacked into the folder named by path instead of being stored as one file.
    auto folder = transferCall(
        "downloadFile", R"({"url":")" + server.url("/files/pack.zip") + R"(","path":"packs/p","protected":false})",
        finished);
    EXPECT_EQ(folder.success, (std::vector{kTrue, kTrue}));
    EXPECT_EQ(call("readText", quoted("packs/p/dir/two.txt")).success, std::vector{quoted("2")});
    EXPECT_FALSE(fs::exists(unprotectedRoot / "packs/p/old.txt"));

    struct Case {
        std::string parameters;
        Answers expected;
    };
    // A 404 answers one success before failing with 305; an unparsable URL fails at once with 12;
    // a path leaving the storage fails after the download with 110.
    const std::vector<Case> cases = {
        {R"({"url":")" + server.url("/missing") + R"(","path":"m.txt","protected":false})", {{kTrue}, {"305"}, {}}},
        {R"({"url":"not a url","path":"m.txt","protected":false})", {{}, {"12"}, {}}},
        {R"({"url":")" + server.url("/files/a.json") + R"(","path":"../escape.json","protected":false})",
         {{kTrue}, {"110"}, {}}},
    };
    test::LogCapture log;
    for (const auto& c : cases) {
        // Waits for the failure, drains the queue so no later answer is missed, rereads the last
        // call's answers (its tag ends with the current count) and drops the progress values,
        // which vary between runs.
        auto answers = transferCall("downloadFile", c.parameters, [](const Answers& a) { return !a.failure.empty(); });
        test::drainMainQueue();
        answers = answersFor("t" + std::to_string(calls));
        answers.extra.clear();
        EXPECT_EQ(answers, c.expected) << c.parameters;
    }
    // The refused path created no file beside the storage folders.
    EXPECT_FALSE(fs::exists(directory.path() / "escape.json"));
    EXPECT_FALSE(fs::exists(protectedRoot.parent_path() / "escape.json"));
}

// A downloaded archive that inflates a thousandfold (256 MiB of zeros in about 256 KiB) is refused
// with the unzip error, and nothing of it stays: not in the storage, not in the temporary folder.
// An archive of real content, a photo and a large JSON file, still unpacks.
TEST_F(FileTransferWebTest, DownloadRefusesADeflateBombAndUnpacksRealContent) {
    test::TemporaryDirectory served;
    auto bytesOf = [](const fs::path& path) {
        std::ifstream input(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    };
    // 256 shifted left by 20 is 268,435,456 bytes, that is 256 MiB of zeros.
    test::writeZerosZip(served.path() / "bomb.zip", "zeros.bin", std::uint64_t(256) << 20);
    const std::string bomb = bytesOf(served.path() / "bomb.zip");
    // The archive itself stays under 300 KiB, so only its unpacked size can trip the limit.
    ASSERT_LT(bomb.size(), 300u * 1024);
    std::string json = "{\"pages\":[";
    // Builds about 20 MiB of JSON (20 shifted left by 20 bytes) whose entries differ, a large
    // archive that must still unpack.
    for (int i = 0; json.size() < (std::size_t(20) << 20); ++i) {
        json += (i ? ",{" : "{") + std::string("\"id\":\"page-") +
                std::to_string(static_cast<long long>(i) * 7919 % 1000003) +
                "\",\"x\":" + std::to_string((i * 37) % 1000) + ".5,\"y\":" + std::to_string((i * 91) % 700) +
                ",\"text\":\"Page " + std::to_string(i) + "\"}";
    }
    json += "]}";
    const std::string photo = bytesOf(PP_TEST_PHOTO);
    ASSERT_FALSE(photo.empty());
    test::writeZip(served.path() / "real.zip", {{"photo.jpg", photo}, {"project.json", json}});
    const std::string real = bytesOf(served.path() / "real.zip");
    server.handle("/files/bomb.zip", [bomb](SoupServerMessage* message, const std::string&) {
        test::answer(message, 200, bomb, "application/zip");
    });
    server.handle("/files/real.zip", [real](SoupServerMessage* message, const std::string&) {
        test::answer(message, 200, real, "application/zip");
    });
    // Lists every path under the fixture's folder, temporary folder included, so any leftover of
    // the refused archive shows up.
    auto everyFile = [&] {
        std::set<std::string> files;
        for (const auto& item : fs::recursive_directory_iterator(directory.path())) {
            files.insert(item.path().lexically_relative(directory.path()).string());
        }
        return files;
    };
    const auto before = everyFile();

    test::LogCapture log;
    auto refused = transferCall(
        "downloadFile", R"({"url":")" + server.url("/files/bomb.zip") + R"(","path":"packs/bomb","protected":false})",
        [](const Answers& answers) { return !answers.failure.empty() || answers.success.size() >= 2; });
    // The refused archive fails with 110, logs the unzip error and leaves no packs folder.
    EXPECT_EQ(refused.failure, std::vector<std::string>{"110"});
    EXPECT_TRUE(log.contains("Error during unzipping: "));
    EXPECT_FALSE(fs::exists(unprotectedRoot / "packs"));
    EXPECT_EQ(everyFile(), before);

    auto unpacked = transferCall(
        "downloadFile", R"({"url":")" + server.url("/files/real.zip") + R"(","path":"packs/real","protected":false})",
        finished);
    EXPECT_EQ(unpacked.success, (std::vector{kTrue, kTrue}));
    EXPECT_TRUE(unpacked.failure.empty());
    // Both files are unpacked byte for byte.
    EXPECT_EQ(bytesOf(unprotectedRoot / "packs/real/photo.jpg"), photo);
    EXPECT_EQ(bytesOf(unprotectedRoot / "packs/real/project.json"), json);
}

TEST_F(FileTransferWebTest, UploadChoosesTheFormAndTheTarget) {
    struct Received {
        std::string path, method, body, md5;
    };
    std::vector<Received> received;
    auto record = [&](SoupServerMessage* message, const std::string& path) {
        received.push_back({path, soup_server_message_get_method(message), test::requestBody(message),
                            test::requestHeader(message, "Content-MD5")});
        test::answer(message, 200, "ok");
    };
    server.handle("/up", record);
    server.handle("/remote", record);
    const auto file = directory.path() / "my photo.jpg";
    test::writeTextFile(file, "PICTURE-BYTES");
    // The same file as a _file address of the local server; both forms name a file the page may
    // send.
    const std::string localURL = LocalURL{file}.text();
    ASSERT_NE(localURL.find("/_file/"), std::string::npos);
    // An address through the container's proxy to the loopback server; the request must reach the
    // server under its real path, /remote/put.
    const std::string proxied =
        "http://127.0.0.1:4711/__veq_proxy/127.0.0.1:" + std::to_string(server.port()) + "/remote/put";

    struct Case {
        std::string path;
        std::string url;
        nlohmann::json parameters;
        std::string method, serverPath, md5;
    };
    // Without a checksum, or with "NOCHECK", the file goes as a multipart POST with no
    // Content-MD5; with any other checksum it goes as the raw body of a PUT carrying that checksum
    // as Content-MD5.
    const std::vector<Case> cases = {
        {file.string(), server.url("/up"), {{"kind", "photo"}}, "POST", "/up", ""},
        {localURL, server.url("/up"), {{"checksum", "NOCHECK"}}, "POST", "/up", ""},
        {file.string(), server.url("/up/raw"), {{"checksum", "abc=="}}, "PUT", "/up/raw", "abc=="},
        {localURL, proxied, {{"checksum", "xyz=="}}, "PUT", "/remote/put", "xyz=="},
    };
    for (const auto& c : cases) {
        received.clear();
        nlohmann::json parameters{{"url", c.url}, {"path", c.path}, {"parameters", c.parameters}};
        auto answers = transferCall("uploadFile", parameters.dump(), completed);
        EXPECT_EQ(answers.success, std::vector{kTrue}) << c.path << " " << c.url;
        ASSERT_EQ(received.size(), 1u) << c.url;
        EXPECT_EQ(received[0].method, c.method);
        EXPECT_EQ(received[0].path, c.serverPath);
        EXPECT_EQ(received[0].md5, c.md5);
        EXPECT_NE(received[0].body.find("PICTURE-BYTES"), std::string::npos);
        if (c.method == "POST") {
            EXPECT_NE(received[0].body.find("form-data"), std::string::npos);
        } else {
            EXPECT_EQ(received[0].body, "PICTURE-BYTES");
        }
        ASSERT_FALSE(answers.extra.empty());
        auto last = nlohmann::json::parse(answers.extra.back());
        // The last progress value reports the whole file as sent.
        EXPECT_EQ(last["bytes_uploaded"], last["total_bytes"]);
        EXPECT_GT(last["total_bytes"].get<double>(), 0.0);
    }

    struct Failure {
        nlohmann::json parameters;
        std::string error;
    };
    // 100 for a path that names no file the page may send, whether absent, refused or a bare _file
    // address; 12 for an unusable address, the proxy address with no host included.
    const std::vector<Failure> failures = {
        {{{"url", server.url("/up")},
          {"path", "http://127.0.0.1:4711/_file"},
          {"parameters", nlohmann::json::object()}},
         "100"},
        {{{"url", "no url"}, {"path", file.string()}, {"parameters", nlohmann::json::object()}}, "12"},
        // Files the page may not be handed are never sent anywhere.
        {{{"url", server.url("/up")}, {"path", "/etc/passwd"}, {"parameters", nlohmann::json::object()}}, "100"},
        {{{"url", server.url("/up")},
          {"path", "http://127.0.0.1:4711/_file/etc/passwd"},
          {"parameters", {{"checksum", "abc"}}}},
         "100"},
        {{{"url", "http://127.0.0.1:4711/__veq_proxy/"},
          {"path", file.string()},
          {"parameters", nlohmann::json::object()}},
         "12"},
        {{{"url", server.url("/up")},
          {"path", (directory.path() / "absent").string()},
          {"parameters", {{"checksum", "abc"}}}},
         "100"},
        {{{"url", server.url("/up")},
          {"path", (directory.path() / "absent").string()},
          {"parameters", nlohmann::json::object()}},
         "100"},
    };
    received.clear();
    for (const auto& f : failures) {
        auto answers = transferCall("uploadFile", f.parameters.dump(), completed);
        EXPECT_EQ(answers.failure, std::vector{f.error}) << f.parameters.dump();
        EXPECT_TRUE(answers.success.empty());
    }
    // No failing upload reached the server.
    EXPECT_TRUE(received.empty());
}

TEST_F(FileTransferWebTest, CancelTransferCancelsOnlyTheMatchingUpload) {
    ASSERT_TRUE(startHeldUpload(server.url("/slow"), "u"));

    // Cancelling another address answers nothing at all and leaves the held upload running; an
    // unparsable address fails with 12.
    EXPECT_EQ(call("cancelTransfer", R"({"url":")" + server.url("/other") + R"("})"), Answers{});
    EXPECT_EQ(call("cancelTransfer", R"({"url":"not a url"})"), (Answers{{}, {"12"}, {}}));
    EXPECT_TRUE(answersFor("u").failure.empty());

    EXPECT_EQ(call("cancelTransfer", R"({"url":")" + server.url("/slow") + R"("})").success, std::vector{kTrue});
    ASSERT_TRUE(mainqueue::runUntil([&] { return !answersFor("u").failure.empty(); }, 10s));
    // The cancelled upload fails with 301.
    EXPECT_EQ(answersFor("u").failure, std::vector{"301"s});
    // Once it ended, the upload is no longer cancellable.
    EXPECT_EQ(call("cancelTransfer", R"({"url":")" + server.url("/slow") + R"("})"), Answers{});
    // Resumes the held request so the loopback server can finish it.
    releaseHeld();
}

// Pre-signed addresses carry escapes that must reach the server unchanged: decoding "%2B", "%2F",
// "%3D" or "%26", or even rewriting "%2b" and "%7E" into their normal forms, breaks the signature.
TEST_F(FileTransferWebTest, SignedURLsAreSentExactlyAsThePageWroteThem) {
    // raw records the method and target of each request it gets, as sent.
    test::RawTargetServer raw;
    // Upper- and lower-case escapes in path and query, each of which must arrive unchanged.
    const std::string target = "/signed/a%2bb%7E.txt?sig=a%2Bb%2Fc%3D&x=1%26y&t=%7e";
    const auto file = directory.path() / "up.bin";
    test::writeTextFile(file, "bytes");

    struct Case {
        const char* function;
        nlohmann::json parameters;
        std::string method;
    } cases[] = {
        {"downloadFile", {{"url", raw.url(target)}, {"path", "signed/dl.txt"}, {"protected", false}}, "GET"},
        {"uploadFile",
         {{"url", raw.url(target)}, {"path", file.string()}, {"parameters", nlohmann::json::object()}},
         "POST"},
        {"uploadFile",
         {{"url", raw.url(target)}, {"path", file.string()}, {"parameters", {{"checksum", "abc=="}}}},
         "PUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const size_t before = raw.requests().size();
        auto answers = transferCall(c.function, c.parameters.dump(), [&](const Answers& a) {
            // A download is complete at its second success, an upload at its first.
            return !a.failure.empty() || a.success.size() >= (c.method == "GET" ? 2u : 1u);
        });
        EXPECT_TRUE(answers.failure.empty()) << answers;
        const auto requests = raw.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().method, c.method);
        // The target is compared as text, so any decoding or case change of an escape fails.
        EXPECT_EQ(requests.back().target, target);
    }
    // The download was stored: readText answers "ok", the body the server sent.
    EXPECT_EQ(call("readText", quoted("signed/dl.txt")).success, std::vector{quoted("ok")});
}

TEST_F(FileTransferWebTest, CancelTransferMatchesTheURLTextThePageGave) {
    // The same kind of escapes as in the signed test, on the route that holds uploads.
    const std::string signedURL = server.url("/slow?sig=a%2Bb%2Fc%3D&x=1%26y");
    ASSERT_TRUE(startHeldUpload(signedURL, "u"));

    // The decoded form names another address.
    EXPECT_EQ(call("cancelTransfer", nlohmann::json{{"url", server.url("/slow?sig=a+b/c=&x=1&y")}}.dump()), Answers{});
    // Only the exact text the upload was started with cancels it.
    EXPECT_EQ(call("cancelTransfer", nlohmann::json{{"url", signedURL}}.dump()).success, std::vector{kTrue});
    ASSERT_TRUE(mainqueue::runUntil([&] { return !answersFor("u").failure.empty(); }, 10s));
    EXPECT_EQ(answersFor("u").failure, std::vector{"301"s});
    releaseHeld();
}

}  // namespace
}  // namespace pp
