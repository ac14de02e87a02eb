/*
 * Drives the picture bridge object end to end through a MessageHandler. Each test builds a JSON
 * request that names a picture.* function and three callback ids, hands it to the handler, and
 * reads back the __bridge scripts that the handler sends to a RecordingSink. The fixture wires a
 * fresh ImageLibrary and a CopyingDownloader into one PictureWebObject, grants folders through the
 * file-system source, and turns a bookmark plus a relative path into picture identifiers. The
 * helpers call, answers and load turn the emitted scripts into JSON values per callback id, so
 * tests compare success values, failure codes and progress reports.
 */
#include "core/images/PictureWebObject.h"
#include "support/RecordingSink.h"

#include "core/bridge/MessageHandler.h"
#include "core/common/LocalURL.h"
#include "core/images/FileSystemImage.h"
#include "core/images/WatchController.h"

#include "LibraryFixture.h"
#include "TestImages.h"

#include "base/Text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

namespace pp {
namespace {

using test::RecordingSink;

// Stands in for the file transfer: "downloads" by copying a local file, or fails with a status error.
class CopyingDownloader : public Downloader {
public:
    // Records every URL, and the header map of the latest call, so tests can check what reached
    // the transfer. Any URL containing "missing" fails with httpStatusError; every other URL
    // copies the fixture's file to the destination. The completion is posted to the main queue
    // rather than called inline, so the caller only sees it after download has returned.
    void download(const std::string& url, const std::map<std::string, std::string>& headerFields,
                  const std::filesystem::path& destination,
                  std::function<void(std::optional<GeneralError>)> done) override {
        urls.push_back(url);
        headers = headerFields;
        std::optional<GeneralError> error;
        if (url.find("missing") != std::string::npos) {
            error = GeneralError::httpStatusError;
        } else {
            // copy_file with default options throws if the destination already exists, so each
            // successful download needs a destination that is not there yet.
            std::filesystem::copy_file(file, destination);
        }
        // done and error are captured by value because the posted task runs after this call has
        // returned.
        mainqueue::post([done, error] { done(error); });
    }
    // SetUp points this at a 50×40 JPEG, which is why every successful import reports dimensionX
    // 50.
    std::filesystem::path file;
    std::vector<std::string> urls;
    std::map<std::string, std::string> headers;
};

class PictureWebObjectTest : public test::LibraryFixture {
protected:
    // The downloader has to be in the configuration before the library context is created from it.
    // The sink is attached before any message is sent, so the scripts of the first call are
    // recorded.
    void SetUp() override {
        LibraryFixture::SetUp();
        // The port is set before anything builds URLs from localServerBase(), which pathOf and the
        // proxy test compare against.
        setLocalServerPort(4321);
        downloader = std::make_shared<CopyingDownloader>();
        downloader->file = root() / "download.jpg";
        test::writeJpeg(downloader->file, 50, 40);
        auto configuration = this->configuration();
        configuration.downloader = downloader;
        library = std::make_shared<ImageLibrary>(ImageLibraryContext::create(configuration));
        object = std::make_shared<PictureWebObject>(library);
        // The handler is given this single web object, and every picture.* request in these tests
        // goes to it.
        handler = MessageHandler::create({object}).value();
        sink = std::make_shared<RecordingSink>();
        handler->setScriptSink(sink);
        chosen = root() / "Chosen";
        std::filesystem::create_directories(chosen);
    }
    // Stops the shared watcher so that a folder watch started by one test does not go on reporting
    // after that test.
    void TearDown() override { WatchController::shared().stop(); }

    // Calls a function and waits until the page's callbacks are released. Answers the scripts.
    std::vector<std::string> call(const std::string& function, std::optional<nlohmann::json> parameters,
                                  const std::string& waitFor = "__bridge.removeCallBackWithID(\"s\")") {
        // The callback ids are always s, f and e, which lets answers() pick the values by id. The
        // default waitFor is the script that removes the success callback.
        nlohmann::json body{
            {"name", "picture." + function}, {"success", "s"}, {"failure", "f"}, {"extraCallback", "e"}};
        // Parameters always travel as a string. A JSON string goes as is, which is why callers
        // pre-quote identifiers with quoted(); any other JSON is serialised with dump().
        if (parameters)
            body["parameters"] = parameters->is_string() ? parameters->get<std::string>() : parameters->dump();
        // Cleared before sending, so both the waitFor search and the returned list cover only this
        // call.
        sink->scripts.clear();
        handler->didReceive(body, body.dump());
        // Runs main-queue tasks until the waitFor script appears or 20 seconds pass. On a timeout
        // the scripts gathered so far are returned, and the assertions fail on those instead of
        // the test hanging.
        mainqueue::runUntil(
            [&] { return std::find(sink->scripts.begin(), sink->scripts.end(), waitFor) != sink->scripts.end(); },
            std::chrono::seconds(20));
        return sink->scripts;
    }

    // Wraps the text in double quotes so that it parses as a JSON string. Nothing is escaped, so
    // the text must not contain quotes or backslashes.
    static std::string quoted(const std::string& text) { return "\"" + text + "\""; }

    // The values sent to one callback id, in order.
    static std::vector<nlohmann::json> answers(const std::vector<std::string>& scripts, const std::string& id) {
        std::vector<nlohmann::json> values;
        // An answer has the form __bridge.callBackWithID("id", VALUE). The value is the text
        // between the prefix and the last character, which is the closing parenthesis. For
        // example, __bridge.callBackWithID("f", 12) yields 12.
        const std::string prefix = "__bridge.callBackWithID(\"" + id + "\", ";
        for (const auto& script : scripts) {
            // rfind at position 0 acts as a starts-with test. Scripts for other ids and
            // callback-removal scripts are skipped.
            if (script.rfind(prefix, 0) != 0) continue;
            values.push_back(nlohmann::json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1)));
        }
        return values;
    }

    // Adds the folder to the file-system source and returns the bookmark name the context recorded
    // for it. Picture identifiers and folder ids are built from that name.
    std::string grant(const std::filesystem::path& folder) {
        EXPECT_TRUE(library->platformLibrary().fileSystemSource()->addFolders({folder}));
        return *library->context()->bookmarks().bookmarkName(folder).value();
    }

    std::string pictureId(const std::string& bookmark, const std::string& relative) {
        // FileSystemImage computes the identifier itself, so it depends on the file as it is now.
        // After the file's times change, a new call gives a different identifier that is valid,
        // while the old one is stale.
        return FileSystemImage(library->context(), bookmark, relative).identifier();
    }

    // Reduces one call to a single value. The first failure value, wrapped as {"failed": code},
    // wins over any success; otherwise the first success value is returned, and null JSON if
    // neither callback answered.
    nlohmann::json load(const std::string& function, const nlohmann::json& request) {
        auto scripts = call(function, request);
        auto success = answers(scripts, "s");
        auto failure = answers(scripts, "f");
        if (!failure.empty()) return nlohmann::json{{"failed", failure[0]}};
        return success.empty() ? nlohmann::json() : success[0];
    }

    static std::filesystem::path pathOf(const std::string& url) {
        // Rendition URLs are localServerBase()/_file followed by the percent-escaped file path.
        // The prefix is checked, then stripped and unescaped with GLib to give the path on disk.
        const std::string prefix = localServerBase() + "/_file";
        EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
        GCharPtr unescaped(g_uri_unescape_string(url.substr(prefix.size()).c_str(), nullptr));
        return unescaped.get();
    }

    std::shared_ptr<CopyingDownloader> downloader;
    std::shared_ptr<ImageLibrary> library;
    std::shared_ptr<PictureWebObject> object;
    std::shared_ptr<MessageHandler> handler;
    std::shared_ptr<RecordingSink> sink;
    // A folder named Chosen under the fixture root; getRootFolders reports it under this name.
    std::filesystem::path chosen;
};

// A test run of the application (test mode) goes through the same cache.
class PictureWebObjectCacheTest : public PictureWebObjectTest, public testing::WithParamInterface<bool> {};

// Runs each cache test twice, named Normal and TestMode, with the bool choosing test mode through
// TestModeScope.
INSTANTIATE_TEST_SUITE_P(Modes, PictureWebObjectCacheTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "TestMode" : "Normal"; });

TEST_P(PictureWebObjectCacheTest, LoadsRenditionsIntoTheCacheAndAnswersFromIt) {
    const test::TestModeScope mode(GetParam());
    test::writeJpeg(chosen / "big.jpg", 2000, 1500);
    test::writePng(chosen / "alpha.png", 300, 200);
    const auto bookmark = grant(chosen);
    const auto big = pictureId(bookmark, "big.jpg");
    const auto png = pictureId(bookmark, "alpha.png");

    // A size of 1024 on a 2000×1500 picture gives a 1024-wide JPEG, stored under the hashed
    // identifier in the highquality folder of the images base.
    auto scaled = load("loadScaledImage", {{"imageID", big}, {"keepPng", false}, {"size", 1024}});
    ASSERT_TRUE(scaled.is_string()) << scaled;
    const auto file = pathOf(scaled);
    EXPECT_EQ(file, library->context()->imagesBaseURL() / hashedKey(big) / "highquality" / "1024.jpg");
    EXPECT_EQ(test::inspect(file)->width, 1024);
    struct stat first {};
    ::stat(file.c_str(), &first);
    // The second identical load answers from the cache without rendering again.
    test::writeBytes(file.parent_path() / "marker", "");
    // Size 1024.9 must hit the same 1024 file, so the fractional part is dropped before the cache
    // lookup.
    EXPECT_EQ(load("loadScaledImage", {{"imageID", big}, {"keepPng", false}, {"size", 1024.9}}), scaled);
    struct stat second {};
    ::stat(file.c_str(), &second);
    // The same inode and the same nanosecond modification time show that the file was neither
    // replaced nor rewritten.
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(first.st_mtim.tv_nsec, second.st_mtim.tv_nsec);

    // loadImage stores its renditions in a separate previews folder, again named by size.
    auto preview = load("loadImage", {{"imageID", big}, {"keepPng", false}, {"size", 300}});
    EXPECT_EQ(pathOf(preview).parent_path().filename(), "previews");
    EXPECT_EQ(pathOf(preview).filename(), "300.jpg");

    // loadUnscaledImage ignores size (10 here) and names the file after the largest int64 value,
    // keeping the full 2000-pixel width. keepPng does not turn a JPEG into a PNG.
    auto full = load("loadUnscaledImage", {{"imageID", big}, {"keepPng", true}, {"size", 10}});
    EXPECT_EQ(pathOf(full).filename(), "9223372036854775807.jpg");
    EXPECT_EQ(test::inspect(pathOf(full))->width, 2000);
    // With no size given, a PNG loaded with keepPng stays a PNG, as the loader that reads it back
    // shows.
    auto fullPng = load("loadUnscaledImage", {{"imageID", png}, {"keepPng", true}});
    EXPECT_EQ(pathOf(fullPng).filename(), "9223372036854775807.png");
    EXPECT_EQ(test::inspect(pathOf(fullPng))->loader, "pngload");

    // Size 512 on a 2000×1500 source gives 512×384, which keeps the 4:3 ratio. checksum is the
    // base64 MD5 of the file's bytes and uploadSize is its byte count.
    auto extended = load("loadScaledImageWithExtendedData", {{"imageID", big}, {"keepPng", false}, {"size", 512}});
    ASSERT_TRUE(extended.is_object()) << extended;
    const auto renditionFile = pathOf(extended["url"]);
    EXPECT_EQ(extended["checksum"], md5Base64(test::readBytes(renditionFile)));
    EXPECT_EQ(extended["resizedWidth"], 512);
    EXPECT_EQ(extended["resizedHeight"], 384);
    EXPECT_EQ(extended["uploadSize"], static_cast<int64_t>(std::filesystem::file_size(renditionFile)));
    // From the cache the same data comes back (it is read off the main thread there).
    EXPECT_EQ(load("loadScaledImageWithExtendedData", {{"imageID", big}, {"keepPng", false}, {"size", 512}}), extended);

    // The page receives the members in their fixed order, not sorted by name: fresh and cached.
    for (const bool fresh : {true, false}) {
        SCOPED_TRACE(fresh ? "rendered" : "cached");
        // On the first pass the rendition is removed so it is rendered again; the second pass then
        // answers from the cache.
        if (fresh) std::filesystem::remove(renditionFile);
        const auto scripts = call("loadScaledImageWithExtendedData",
                                  nlohmann::json{{"imageID", big}, {"keepPng", false}, {"size", 512}});
        const std::string prefix = "__bridge.callBackWithID(\"s\", ";
        auto answer = std::find_if(scripts.begin(), scripts.end(),
                                   [&](const std::string& script) { return script.rfind(prefix, 0) == 0; });
        ASSERT_NE(answer, scripts.end());
        std::vector<std::string> keys;
        // ordered_json keeps the keys in the order they appear in the script text, whereas plain
        // json would sort them.
        const auto parsed =
            nlohmann::ordered_json::parse(answer->substr(prefix.size(), answer->size() - prefix.size() - 1));
        for (const auto& item : parsed.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"url", "checksum", "resizedWidth", "resizedHeight", "uploadSize"}));
    }
}

TEST_F(PictureWebObjectTest, RejectsBadRequestsWithTheirCodes) {
    test::writeJpeg(chosen / "a.jpg", 100, 80);
    test::writeBytes(chosen / "broken.jpg", "not a picture");
    test::writeBytes(chosen / "empty.jpg", "");
    const auto bookmark = grant(chosen);
    const auto good = pictureId(bookmark, "a.jpg");
    struct Case {
        const char* label;
        nlohmann::json request;
        int code;
    };
    // All malformed sizes (zero, negative, beyond 64 bits, 2^64-1, text), a missing keepPng and an
    // unknown prefix share one code. A known prefix with too few components gets another code, and
    // files that do not decode get a third.
    const std::vector<Case> cases = {
        {"size 0", {{"imageID", good}, {"keepPng", false}, {"size", 0}}, 12},
        {"negative size", {{"imageID", good}, {"keepPng", false}, {"size", -5}}, 12},
        {"size beyond 64 bits", {{"imageID", good}, {"keepPng", false}, {"size", 1e30}}, 12},
        {"size 2^64-1", {{"imageID", good}, {"keepPng", false}, {"size", 18446744073709551615ull}}, 12},
        {"size text", {{"imageID", good}, {"keepPng", false}, {"size", "big"}}, 12},
        {"no keepPng", {{"imageID", good}, {"size", 10}}, 12},
        {"unknown prefix", {{"imageID", "Nobody+1+2"}, {"keepPng", false}, {"size", 10}}, 12},
        {"too few components", {{"imageID", "VQFileSystemSourcePrefix+1+2.0"}, {"keepPng", false}, {"size", 10}}, 200},
        {"not an image", {{"imageID", pictureId(bookmark, "broken.jpg")}, {"keepPng", false}, {"size", 10}}, 110},
        {"zero bytes", {{"imageID", pictureId(bookmark, "empty.jpg")}, {"keepPng", false}, {"size", 10}}, 110},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(load("loadScaledImage", c.request), (nlohmann::json{{"failed", c.code}}));
    }
    // A file changed since its identifier was issued is missing.
    struct utimbuf times {
        5000, 5000
    };
    ::utime((chosen / "a.jpg").c_str(), &times);
    EXPECT_EQ(load("loadScaledImage", {{"imageID", good}, {"keepPng", false}, {"size", 10}}),
              (nlohmann::json{{"failed", 200}}));
    // The stale identifier fails, and a fresh one for the same file succeeds with true. An unknown
    // prefix fails with the same code as the malformed requests above.
    EXPECT_EQ(answers(call("checkImage", quoted(good)), "f"), std::vector<nlohmann::json>{200});
    EXPECT_EQ(answers(call("checkImage", quoted(pictureId(bookmark, "a.jpg"))), "s"),
              std::vector<nlohmann::json>{true});
    EXPECT_EQ(answers(call("checkImage", quoted("Nobody+1")), "f"), std::vector<nlohmann::json>{12});
    // For the same unknown identifier, retainImage answers 200 while getItems answers 12, so the
    // failure code depends on the function called.
    EXPECT_EQ(answers(call("retainImage", nlohmann::json{{"imageID", "Nobody+1"}, {"context", "c"}}), "f"),
              std::vector<nlohmann::json>{200});
    EXPECT_EQ(answers(call("getItems", quoted("Nobody+1")), "f"), std::vector<nlohmann::json>{12});
    EXPECT_EQ(answers(call("getPictureCount", quoted("VQFileSystemSourcePrefix+NOPE+")), "f"),
              std::vector<nlohmann::json>{200});
}

TEST_F(PictureWebObjectTest, ListsFoldersInSlicesAndRootFoldersAsABareArray) {
    test::writeJpeg(root() / "one.jpg", 16, 16);
    // 120 copies of one 16×16 JPEG, enough to force the listing into several slices.
    for (int i = 0; i < 120; ++i)
        std::filesystem::copy_file(root() / "one.jpg", chosen / ("p" + std::to_string(i) + ".jpg"));
    const auto bookmark = grant(chosen);
    auto scripts = call("getItems", quoted("VQFileSystemSourcePrefix+" + bookmark + "+"));
    auto slices = answers(scripts, "s");
    // Slices hold at most 50 items, so 120 items come as 50, 50 and 20. Only the last slice has
    // isLast "true" and sliceCount 3; the flags are strings, not booleans.
    ASSERT_EQ(slices.size(), 3u);
    EXPECT_EQ(slices[0]["items"].size(), 50u);
    EXPECT_EQ(slices[1]["items"].size(), 50u);
    EXPECT_EQ(slices[2]["items"].size(), 20u);
    EXPECT_EQ(slices[0]["flags"]["isLast"], "false");
    EXPECT_EQ(slices[2]["flags"], (nlohmann::json{{"sliceCount", 3}, {"isLast", "true"}, {"wasAborted", "false"}}));
    // Listing a folder sends nothing to the extra callback.
    EXPECT_TRUE(answers(scripts, "e").empty());
    const auto& first = slices[0]["items"][0];
    EXPECT_EQ(first["type"], "picture");
    EXPECT_EQ(first["dimensionX"], 16);

    EXPECT_EQ(answers(call("getPictureCount", quoted("VQFileSystemSourcePrefix+" + bookmark + "+")), "s"),
              std::vector<nlohmann::json>{120});
    // getRootFolders answers once with a bare array rather than slice objects. A granted folder
    // reports removable as the string "true".
    auto roots = answers(call("getRootFolders", std::nullopt), "s");
    ASSERT_EQ(roots.size(), 1u);
    ASSERT_TRUE(roots[0].is_array());
    ASSERT_EQ(roots[0].size(), 1u);
    EXPECT_EQ(roots[0][0]["name"], "Chosen");
    EXPECT_EQ(roots[0][0]["removable"], "true");

    // Removing answers nothing; the folder is gone from the next root list.
    const std::vector<std::string> removal = {"__bridge.removeCallBackWithID(\"s\")",
                                              "__bridge.removeCallBackWithID(\"f\")",
                                              "__bridge.removeCallBackWithID(\"e\")"};
    // removeFolder answers only with the three callback removals, in the order s, f, e.
    EXPECT_EQ(call("removeFolder", quoted("VQFileSystemSourcePrefix+" + bookmark + "+")), removal);
    // An empty root list is still sent as one answer that is an empty array.
    EXPECT_EQ(answers(call("getRootFolders", std::nullopt), "s"), std::vector<nlohmann::json>{nlohmann::json::array()});
    // presentOpenPanel likewise produces only the three removals.
    EXPECT_EQ(call("presentOpenPanel", std::nullopt), removal);
}

TEST_F(PictureWebObjectTest, RetainsPicturesWithProgressAndKeepsThemLoadable) {
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) test::writeJpeg(chosen / name, 64, 48);
    const auto bookmark = grant(chosen);
    std::vector<std::string> ids;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) ids.push_back(pictureId(bookmark, name));

    // Progress comes through the extra callback: one report per picture, each with total_files 3.
    auto scripts = call("setRetainedImages", nlohmann::json{{"imageIDs", ids}, {"context", "project"}});
    auto progress = answers(scripts, "e");
    ASSERT_EQ(progress.size(), 3u);
    std::vector<int> positions;
    for (const auto& report : progress) {
        EXPECT_EQ(report["total_files"], 3);
        positions.push_back(report["files_retained"]);
    }
    // Reports may arrive in any order, so the positions are sorted before comparing; they run from
    // 0 to total minus one.
    std::sort(positions.begin(), positions.end());
    EXPECT_EQ(positions, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(answers(scripts, "s"), std::vector<nlohmann::json>{true});

    // The answer is one array with one entry per id, in request order. An id that was never
    // retained reports exists false.
    auto info = answers(
        call("getRetainedImageInfo", nlohmann::json{{"imageIDs", {ids[0], "other"}}, {"context", "project"}}), "s");
    EXPECT_EQ(info.at(0),
              nlohmann::json::parse(R"([{"id":")" + ids[0] + R"(","exists":true},{"id":"other","exists":false}])"));
    EXPECT_EQ(answers(call("getRetainedImageContexts", std::nullopt), "s"), std::vector<nlohmann::json>{{"project"}});

    // With its file gone from the folder the picture still loads through its retained copy.
    std::filesystem::remove(chosen / "a.jpg");
    auto url = load("loadScaledImage", {{"imageID", ids[0]}, {"keepPng", false}, {"size", 32}});
    ASSERT_TRUE(url.is_string()) << url;
    EXPECT_EQ(test::inspect(pathOf(url))->width, 32);
    EXPECT_EQ(answers(call("checkImage", quoted(ids[0])), "s"), std::vector<nlohmann::json>{true});

    // Retaining in a second context succeeds even though the original file is gone.
    EXPECT_EQ(answers(call("retainImage", nlohmann::json{{"imageID", ids[0]}, {"context", "other"}}), "s"),
              std::vector<nlohmann::json>{true});
    EXPECT_EQ(answers(call("releaseImage", nlohmann::json{{"imageID", ids[1]}, {"context", "project"}}), "s"),
              std::vector<nlohmann::json>{true});
    // Releasing deletes the copy named by the hashed identifier inside that context's folder.
    EXPECT_FALSE(std::filesystem::exists(root() / "Retained Images" / "project" / hashedKey(ids[1])));

    // Context names that are empty, hidden, a parent reference or contain a slash are refused with
    // the same code by each of the four context-taking functions.
    for (const char* bad : {"..", "../outside", "", ".hidden", "a/b"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(answers(call("retainImage", nlohmann::json{{"imageID", ids[1]}, {"context", bad}}), "f"),
                  std::vector<nlohmann::json>{12});
        EXPECT_EQ(answers(call("setRetainedImages", nlohmann::json{{"imageIDs", ids}, {"context", bad}}), "f"),
                  std::vector<nlohmann::json>{12});
        EXPECT_EQ(answers(call("releaseImage", nlohmann::json{{"imageID", ids[1]}, {"context", bad}}), "f"),
                  std::vector<nlohmann::json>{12});
        EXPECT_EQ(answers(call("getRetainedImageInfo", nlohmann::json{{"imageIDs", ids}, {"context", bad}}), "f"),
                  std::vector<nlohmann::json>{12});
    }
    // The ../outside attempts created nothing beside the fixture's folders.
    EXPECT_FALSE(std::filesystem::exists(root() / "outside"));
}

TEST_F(PictureWebObjectTest, ImportsThroughTheProxyAddress) {
    // A local-server URL carrying the proxy segment is turned back into an https URL on the host
    // that follows the segment before it is downloaded, and the header fields are passed through.
    const std::string proxied = localServerBase() + "/__veq_proxy/images.example.com/a.jpg";
    auto scripts = call("importImage",
                        nlohmann::json{{"url", proxied}, {"headerFields", {{"X-Token", "t"}}}, {"context", "imports"}});
    ASSERT_EQ(downloader->urls, std::vector<std::string>{"https://images.example.com/a.jpg"});
    EXPECT_EQ(downloader->headers, (std::map<std::string, std::string>{{"X-Token", "t"}}));
    auto pictures = answers(scripts, "s");
    ASSERT_EQ(pictures.size(), 1u);
    const std::string id = pictures[0]["id"];
    // An imported picture gets a fresh 36-character upper-case identifier. Its name is the hashed
    // key of that identifier, and its copy is placed in the context folder.
    EXPECT_EQ(id, std::string(GCharPtr(g_ascii_strup(id.c_str(), -1)).get()));
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(pictures[0]["name"], hashedKey(id));
    EXPECT_EQ(pictures[0]["dimensionX"], 50);
    EXPECT_TRUE(std::filesystem::exists(root() / "Retained Images" / "imports" / hashedKey(id)));

    // A URL on another host that merely contains the proxy text in its file name is downloaded
    // exactly as given.
    const std::string plain = "http://127.0.0.1:9/pictures__veq_proxy.jpg";
    call("importImage",
         nlohmann::json{{"url", plain}, {"headerFields", nlohmann::json::object()}, {"context", "imports"}});
    EXPECT_EQ(downloader->urls.back(), plain);

    struct Case {
        std::string url;
        std::string context;
        int code;
    };
    // A failed download has its own code. The file URL, the unparsable text and the bad context
    // are refused with another code.
    for (const auto& c : std::vector<Case>{{"http://127.0.0.1:9/missing.jpg", "imports", 305},
                                           {"file:///etc/passwd", "imports", 12},
                                           {"not a url", "imports", 12},
                                           {"http://127.0.0.1:9/a.jpg", "../x", 12}}) {
        SCOPED_TRACE(c.url);
        auto failed =
            call("importImage",
                 nlohmann::json{{"url", c.url}, {"headerFields", nlohmann::json::object()}, {"context", c.context}});
        EXPECT_EQ(answers(failed, "f"), std::vector<nlohmann::json>{c.code});
    }
    // Three URLs reached the downloader: the proxied one, the plain one and the missing one. The
    // last case was refused for its context without being downloaded.
    EXPECT_EQ(downloader->urls.size(), 3u);
}

TEST_F(PictureWebObjectTest, ANewWatchReleasesThePreviousOne) {
    std::filesystem::create_directories(root() / "Other");
    const auto first = grant(chosen);
    const auto second = grant(root() / "Other");
    const std::string firstId = "VQFileSystemSourcePrefix+" + first + "+";
    const std::string secondId = "VQFileSystemSourcePrefix+" + second + "+";
    // Sent directly rather than through call(), because a watch keeps its callbacks and call()
    // would wait for a removal script until it timed out.
    nlohmann::json body{{"name", "picture.watchFolder"},
                        {"parameters", quoted(firstId)},
                        {"success", "s1"},
                        {"failure", "f1"},
                        {"extraCallback", "e1"}};
    handler->didReceive(body, body.dump());
    // Drains the queue for a fixed 200 ms, since there is no script to wait for.
    test::drainMainQueue(std::chrono::milliseconds(200));
    EXPECT_TRUE(sink->scripts.empty()) << "the watch keeps its callbacks";

    body = {{"name", "picture.watchFolder"},
            {"parameters", quoted(secondId)},
            {"success", "s2"},
            {"failure", "f2"},
            {"extraCallback", "e2"}};
    handler->didReceive(body, body.dump());
    test::drainMainQueue(std::chrono::milliseconds(200));
    // Starting a second watch removes exactly the first watch's three callbacks.
    EXPECT_EQ(sink->scripts, (std::vector<std::string>{"__bridge.removeCallBackWithID(\"s1\")",
                                                       "__bridge.removeCallBackWithID(\"f1\")",
                                                       "__bridge.removeCallBackWithID(\"e1\")"}));
    sink->scripts.clear();
    // A new file in the watched folder is reported through the second watch's extra callback, with
    // the folder's id and type folder.
    test::writeJpeg(root() / "Other" / "new.jpg", 16, 16);
    mainqueue::runUntil([&] { return !sink->scripts.empty(); }, std::chrono::seconds(5));
    auto changes = answers(sink->scripts, "e2");
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes[0]["id"], secondId);
    EXPECT_EQ(changes[0]["type"], "folder");
}

}  // namespace
}  // namespace pp
