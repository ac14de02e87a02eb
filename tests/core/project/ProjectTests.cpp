#include "core/project/ProjectManager.h"
#include "core/project/ProjectWebObject.h"

#include "base/FileRead.h"
#include "base/Text.h"
#include "core/bridge/MessageHandler.h"
#include "core/images/ImageLibrary.h"
#include "core/images/LibraryFixture.h"
#include "core/images/TestImages.h"
#include "core/zip/Zip.h"
#include "support/RecordingSink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <set>

namespace pp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Python's zipfile reads the archive: an independent reader of what we wrote.
json listArchive(const fs::path& archive) {
    const std::string command =
        "python3 " + std::string(PP_SOURCE_DIR) + "/tests/core/project/list_archive.py '" + archive.string() + "'";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return json();
    char buffer[4096];
    for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, count);
    if (::pclose(pipe) != 0) return json();
    return json::parse(output, nullptr, false);
}

std::vector<std::string> entryNames(const json& listing) {
    std::vector<std::string> names;
    for (const auto& entry : listing.at("entries")) names.push_back(entry.at("name"));
    return names;
}

const json* entry(const json& listing, const std::string& name) {
    for (const auto& item : listing.at("entries")) {
        if (item.at("name") == name) return &item;
    }
    return nullptr;
}

void writeBytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// The names of everything below `root`, relative to it.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> names;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        names.insert(fs::relative(it->path(), root).string());
    }
    return names;
}

class ProjectTest : public test::LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        library = std::make_shared<ImageLibrary>(makeContext());
        loadSave = root() / "Pictures" / "Demo";
        ProjectManager::Configuration configuration;
        configuration.imageLibrary = library;
        configuration.temporaryDirectory = temporary();
        configuration.loadSaveFolder = loadSave;
        configuration.savePanel = [this](const std::string& proposed, auto completion) {
            proposedNames.push_back(proposed);
            completion(takePanelAnswer());
        };
        configuration.openPanel = [this](auto completion) { completion(takePanelAnswer()); };
        manager = std::make_shared<ProjectManager>(std::move(configuration));
        handler = MessageHandler::create({std::make_shared<ProjectWebObject>(manager)}).value();
        sink = std::make_shared<test::RecordingSink>();
        handler->setScriptSink(sink);
        fs::create_directories(root() / "out");
    }

    fs::path temporary() const { return root() / "tmp"; }

    std::optional<fs::path> takePanelAnswer() {
        if (panelAnswers.empty()) return std::nullopt;
        auto answer = panelAnswers.front();
        panelAnswers.pop_front();
        return answer;
    }

    // Calls "project.<function>" through the bridge; answers {"ok": value} or {"failed": value}.
    json call(const std::string& function, const json& parameters) {
        json body{{"name", "project." + function}, {"success", "s"}, {"failure", "f"}};
        body["parameters"] = parameters.is_string() ? parameters.get<std::string>() : parameters.dump();
        sink->scripts.clear();
        handler->didReceive(body, body.dump());
        const std::string removal = "__bridge.removeCallBackWithID(\"s\")";
        mainqueue::runUntil(
            [&] { return std::find(sink->scripts.begin(), sink->scripts.end(), removal) != sink->scripts.end(); },
            std::chrono::seconds(60));
        for (const auto& [id, key] : {std::pair{"s", "ok"}, std::pair{"f", "failed"}}) {
            const std::string prefix = std::string("__bridge.callBackWithID(\"") + id + "\", ";
            for (const auto& script : sink->scripts) {
                if (script.rfind(prefix, 0) == 0) {
                    return json{{key, json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1))}};
                }
            }
        }
        return json{{"unanswered", sink->scripts}};
    }

    json exportProject(const fs::path& destination, const std::vector<std::string>& pictureIds,
                       const std::string& title = "Holiday", const std::string& projectJson = R"({"pages":2})") {
        panelAnswers.push_back(destination);
        return call("writeProjectExport", json{{"projectJson", projectJson},
                                               {"metaJson", R"({"product":"book"})"},
                                               {"pictureIds", pictureIds},
                                               {"title", title}});
    }

    json importProject(const fs::path& archive, const std::string& owner = "imported-project") {
        panelAnswers.push_back(archive);
        // A text argument travels as its JSON text, as the page's bridge sends it.
        return call("readProjectExport", json(json(owner).dump()));
    }

    // A retained copy of a picture (a real JPEG), as the picture web object leaves it.
    void retainPicture(const std::string& identifier, int width = 60, int height = 40) {
        const auto file = root() / "Retained Images" / "source-project" / hashedKey(identifier);
        fs::create_directories(file.parent_path());
        test::writeJpeg(file, width, height);
    }

    // Work folders of exports and imports left in the private temporary directory.
    std::vector<std::string> leftWorkFolders() const {
        std::vector<std::string> left;
        for (const auto& name : tree(temporary())) {
            if (name.rfind("export-", 0) == 0 || name.rfind("import-", 0) == 0) left.push_back(name);
        }
        return left;
    }

    // Writes an archive by hand (any entry names, links), for the hostile cases.
    fs::path makeArchive(const std::string& name, const std::vector<zip::NewEntry>& entries) {
        auto archive = root() / "in" / name;
        fs::create_directories(archive.parent_path());
        EXPECT_TRUE(zip::create(archive, entries).ok());
        return archive;
    }

    static std::vector<zip::NewEntry> projectEntries(const std::string& version = "1.0.0.0",
                                                     const std::string& mimeType = kProjectMimeType) {
        return {{"mimetype", mimeType},
                {"META-INF/file-version", version},
                {"META-INF/metadata.json", "{}"},
                {"PROJECT/projectDescriptor.json", R"({"pages":1})"},
                {"PROJECT/IMAGES/.DS_Store", ""}};
    }

    std::shared_ptr<ImageLibrary> library;
    std::shared_ptr<ProjectManager> manager;
    std::shared_ptr<MessageHandler> handler;
    std::shared_ptr<test::RecordingSink> sink;
    fs::path loadSave;
    std::deque<std::optional<fs::path>> panelAnswers;
    std::vector<std::string> proposedNames;
};

// The archive as an independent reader sees it: `mimetype` first and deflated, everything else
// stored, UTF-8 names, "%2F" for "/" in picture names, one entry per picture however often it was
// listed, no folder entries, file modes from Unix.
TEST_F(ProjectTest, ExportWritesTheEntryTable) {
    retainPicture("A1/L0/001");
    retainPicture("Fotos/Straße 7.jpg");
    const auto destination = root() / "out" / "Holiday.prj";
    const auto answer = exportProject(destination, {"A1/L0/001", "Fotos/Straße 7.jpg", "A1/L0/001", "unknown-id"});
    ASSERT_EQ(answer, (json{{"ok", destination.string()}}));
    EXPECT_EQ(proposedNames, std::vector<std::string>{"Holiday"});

    const auto listing = listArchive(destination);
    ASSERT_TRUE(listing.is_object()) << "Python cannot read the archive";
    EXPECT_TRUE(listing.at("bad").is_null());
    EXPECT_EQ(entryNames(listing),
              (std::vector<std::string>{"mimetype", "META-INF/file-version", "META-INF/metadata.json",
                                        "PROJECT/IMAGES/A1%2FL0%2F001", "PROJECT/IMAGES/Fotos%2FStraße 7.jpg",
                                        "PROJECT/projectDescriptor.json"}));
    for (const auto& item : listing.at("entries")) {
        SCOPED_TRACE(item.dump());
        EXPECT_EQ(item.at("method"), item.at("name") == "mimetype" ? 8 : 0);
        EXPECT_TRUE(item.at("utf8"));
        EXPECT_EQ(item.at("system"), 3);
        EXPECT_TRUE(S_ISREG(item.at("mode").get<unsigned>()));
        EXPECT_EQ(item.at("mode").get<unsigned>() & 0444, 0444u);
    }
    EXPECT_EQ(entry(listing, "mimetype")->at("text"), kProjectMimeType);
    EXPECT_EQ(entry(listing, "META-INF/file-version")->at("text"), "1.0.0.0");
    EXPECT_EQ(entry(listing, "META-INF/metadata.json")->at("text"), R"({"product":"book"})");
    EXPECT_EQ(entry(listing, "PROJECT/projectDescriptor.json")->at("text"), R"({"pages":2})");
    EXPECT_EQ(entry(listing, "PROJECT/IMAGES/A1%2FL0%2F001")->at("size"),
              fs::file_size(*library->retainedImagesSource().imageURL("A1/L0/001")));
    EXPECT_EQ(leftWorkFolders(), std::vector<std::string>{});
}

TEST_F(ProjectTest, ProjectWithoutPicturesKeepsItsEmptyImagesFolder) {
    const auto destination = root() / "out" / "Empty.prj";
    ASSERT_TRUE(exportProject(destination, {}).contains("ok"));
    const auto listing = listArchive(destination);
    ASSERT_TRUE(listing.is_object());
    EXPECT_EQ(entryNames(listing),
              (std::vector<std::string>{"mimetype", "META-INF/file-version", "META-INF/metadata.json",
                                        "PROJECT/IMAGES/.DS_Store", "PROJECT/projectDescriptor.json"}));
    EXPECT_EQ(entry(listing, "PROJECT/IMAGES/.DS_Store")->at("method"), 8);
    EXPECT_EQ(entry(listing, "PROJECT/IMAGES/.DS_Store")->at("size"), 0);

    const auto imported = importProject(destination);
    ASSERT_TRUE(imported.contains("ok")) << imported;
    EXPECT_EQ(imported["ok"], (json{{"title", "Empty"},
                                    {"projectJson", R"({"pages":2})"},
                                    {"metaJson", R"({"product":"book"})"},
                                    {"pictureItems", json::array()},
                                    {"pictureIdMap", json::object()},
                                    {"projectType", ""}}));
}

// Export and import through the bridge: the texts come back, every picture is retained for the
// owner under a new identifier, the map leads from the old identifiers to them, and neither the
// export's nor the import's folder is left behind.
TEST_F(ProjectTest, RoundTripRetainsThePicturesForTheOwner) {
    retainPicture("A1/L0/001", 80, 50);
    retainPicture("VQFileSystemSourcePrefix+123+1.0+B+x.jpg", 30, 20);
    const auto destination = root() / "out" / "Trip.prj";
    ASSERT_TRUE(exportProject(destination, {"A1/L0/001", "VQFileSystemSourcePrefix+123+1.0+B+x.jpg"}).contains("ok"));

    const auto imported = importProject(destination, "owner-1");
    ASSERT_TRUE(imported.contains("ok")) << imported;
    const auto& response = imported["ok"];
    EXPECT_EQ(response["title"], "Trip");
    EXPECT_EQ(response["projectJson"], R"({"pages":2})");
    EXPECT_EQ(response["projectType"], "");
    const auto map = response["pictureIdMap"].get<std::map<std::string, std::string>>();
    ASSERT_EQ(map.size(), 2u);
    std::set<std::string> newIds;
    for (const auto& item : response["pictureItems"]) newIds.insert(item["id"]);
    for (const auto& [oldId, newId] : map) {
        SCOPED_TRACE(oldId);
        EXPECT_TRUE(oldId == "A1/L0/001" || oldId == "VQFileSystemSourcePrefix+123+1.0+B+x.jpg");
        EXPECT_TRUE(newIds.count(newId));
        const auto copy = root() / "Retained Images" / "owner-1" / hashedKey(newId);
        ASSERT_TRUE(fs::is_regular_file(copy));
        EXPECT_EQ(readFile(copy), readFile(*library->retainedImagesSource().imageURL(oldId)));
    }
    for (const auto& item : response["pictureItems"]) {
        EXPECT_EQ(item["type"], "picture");
        EXPECT_GT(item["dimensionX"].get<double>(), 0);
    }
    EXPECT_EQ(leftWorkFolders(), std::vector<std::string>{});
}

TEST_F(ProjectTest, CancelledPanelsAnswerCancelledAndWriteNothing) {
    const auto before = tree(root());
    panelAnswers.push_back(std::nullopt);
    EXPECT_EQ(call("writeProjectExport",
                   json{{"projectJson", "{}"}, {"metaJson", "{}"}, {"pictureIds", json::array()}, {"title", "T"}}),
              (json{{"failed", {{"message", "Cancelled"}, {"code", 0}}}}));
    panelAnswers.push_back(std::nullopt);
    EXPECT_EQ(call("writeZarnuProjectExport", json{{"title", "T"}, {"projectId", "abc"}}),
              (json{{"failed", {{"message", "Cancelled"}, {"code", 0}}}}));
    panelAnswers.push_back(std::nullopt);
    EXPECT_EQ(call("readProjectExport", json(R"("owner")")),
              (json{{"failed", {{"message", "Cancelled"}, {"code", 0}}}}));
    EXPECT_EQ(tree(root()), before);
}

// Titles and Zarnu project ids from the page never name a place: "../../x" creates and removes
// nothing outside the private temporary directory, and a project id that is not a plain name is
// refused before any panel.
TEST_F(ProjectTest, HostileNamesStayInTheirFolders) {
    const auto outside = root() / "x";
    writeBytes(root() / "tmp" / "victim" / "keep.txt", "keep");
    for (const std::string title : {"../../x", "../x", "/tmp/x", "..", "victim"}) {
        SCOPED_TRACE(title);
        const auto destination = root() / "out" / "hostile.prj";
        EXPECT_TRUE(exportProject(destination, {}, title).contains("ok"));
        EXPECT_FALSE(fs::exists(outside));
        EXPECT_EQ(readFile(root() / "tmp" / "victim" / "keep.txt"), "keep");
    }
    writeBytes(root() / "Pictures" / "secret.json", "secret");
    for (const std::string projectId : {"../secret", "../../x", "..", ".", "", "a/b"}) {
        SCOPED_TRACE(projectId);
        const auto shown = proposedNames.size();
        EXPECT_EQ(call("writeZarnuProjectExport", json{{"title", "T"}, {"projectId", projectId}}),
                  (json{{"failed", {{"message", "Invalid project id"}, {"code", 110}}}}));
        EXPECT_EQ(proposedNames.size(), shown);
    }
    EXPECT_EQ(leftWorkFolders(), std::vector<std::string>{});
}

// Two exports with one title at the same time each pack their own project.
TEST_F(ProjectTest, ConcurrentExportsWithOneTitleDoNotMix) {
    std::vector<Result<fs::path, ProjectError>> results;
    for (int i = 0; i < 2; ++i) {
        manager->exportProject("{\"n\":" + std::to_string(i) + "}", "{}", {},
                               root() / "out" / (std::to_string(i) + ".prj"),
                               [&](Result<fs::path, ProjectError> result) { results.push_back(std::move(result)); });
    }
    mainqueue::runUntil([&] { return results.size() == 2; }, std::chrono::seconds(30));
    ASSERT_EQ(results.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const auto listing = listArchive(root() / "out" / (std::to_string(i) + ".prj"));
        ASSERT_TRUE(listing.is_object());
        EXPECT_EQ(entry(listing, "PROJECT/projectDescriptor.json")->at("text"), "{\"n\":" + std::to_string(i) + "}");
    }
}

// A failed export leaves the file it was to replace as it was, and no temporary file beside it.
TEST_F(ProjectTest, FailedExportLeavesThePreviousArchive) {
    // The picture's entry name is longer than a file name may be: its copy fails.
    const std::string longId(300, 'p');
    retainPicture(longId);
    const auto destination = root() / "out" / "Kept.prj";
    writeBytes(destination, "the previous archive");
    EXPECT_EQ(exportProject(destination, {longId}),
              (json{{"failed", {{"message", "Could not write all images"}, {"code", 110}}}}));
    EXPECT_EQ(readFile(destination), "the previous archive");
    EXPECT_EQ(tree(root() / "out"), std::set<std::string>{"Kept.prj"});
    EXPECT_EQ(leftWorkFolders(), std::vector<std::string>{});
}

// Archives that are not what they claim, and archives that try to write elsewhere: each import
// fails with its message and code, writes nothing outside its folder and leaves no folder behind.
TEST_F(ProjectTest, HostileArchivesFailTheImport) {
    const auto victim = root() / "victim.txt";
    auto withEntry = [](std::vector<zip::NewEntry> entries, zip::NewEntry extra) {
        entries.push_back(std::move(extra));
        return entries;
    };
    // An archive of ours (its entries are stored, so their bytes can be found), truncated, and
    // with one byte of an entry's data changed after writing.
    const auto good = root() / "in" / "good.prj";
    fs::create_directories(good.parent_path());
    ASSERT_TRUE(exportProject(good, {}).contains("ok"));
    const auto goodBytes = *readFile(good);
    const auto truncated = root() / "in" / "truncated.prj";
    writeBytes(truncated, goodBytes.substr(0, goodBytes.size() / 2));
    auto corruptBytes = goodBytes;
    const auto at = corruptBytes.find(R"({"pages":2})");
    ASSERT_NE(at, std::string::npos);
    corruptBytes[at + 2] = 'X';
    const auto corrupt = root() / "in" / "corrupt.prj";
    writeBytes(corrupt, corruptBytes);
    const auto notZip = root() / "in" / "text.prj";
    writeBytes(notZip, "just text");

    const json unzipError{{"message", "Unzip error"}, {"code", 110}};
    struct Case {
        std::string label;
        fs::path archive;
        json failure;
    };
    const std::vector<Case> cases = {
        {"not a zip file", notZip, unzipError},
        {"truncated", truncated, unzipError},
        {"corrupt data", corrupt, unzipError},
        {"zip slip",
         makeArchive("slip.prj", withEntry(projectEntries(), {"PROJECT/IMAGES/../../../../victim.txt", "evil"})),
         unzipError},
        {"absolute name", makeArchive("absolute.prj", withEntry(projectEntries(), {victim.string(), "evil"})),
         unzipError},
        {"symbolic link",
         makeArchive("link.prj", withEntry(projectEntries(), {"PROJECT/IMAGES/link", victim.string(),
                                                              zip::NewEntry::Kind::symbolicLink})),
         unzipError},
        // Unpacked, the name would reach the page in JSON, which carries text only.
        {"name that is not UTF-8",
         makeArchive("latin1.prj", withEntry(projectEntries(), {"PROJECT/IMAGES/caf\xe9.jpg", "latin-1"})), unzipError},
        {"version 1.0.0.1",
         makeArchive("version.prj", projectEntries("1.0.0.1")),
         {{"message", "Version mismatch: 1.0.0.1"}, {"code", 20}}},
        {"unknown MIME type",
         makeArchive("mime.prj", projectEntries("1.0.0.0", "application/zip")),
         {{"message", "unknownMimeType: application/zip"}, {"code", 110}}},
        {"no file version",
         makeArchive("noversion.prj", {{"mimetype", kProjectMimeType}}),
         {{"message", "cannot read META-INF/file-version"}, {"code", 110}}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.label);
        auto answer = importProject(item.archive);
        ASSERT_TRUE(answer.contains("failed")) << answer;
        EXPECT_EQ(answer["failed"]["code"], item.failure["code"]);
        const std::string message = answer["failed"]["message"];
        const std::string expected = item.failure["message"];
        // File-system descriptions name the unpacked folder: compare their ending.
        EXPECT_TRUE(message == expected || endsWith(message, expected.substr(expected.rfind(' ') + 1))) << message;
        EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
        EXPECT_EQ(leftWorkFolders(), std::vector<std::string>{});
    }
    const auto lineEnd = importProject(makeArchive("lineend.prj", projectEntries("1.0.0.0\r\n")));
    EXPECT_TRUE(lineEnd.contains("ok")) << lineEnd;
}

// Zip bombs are refused by the zip extraction before the disk fills: entries that inflate far
// beyond the archive's size (64 MiB of zeros, deflated a thousandfold) and entries that declare
// more than the free space allows. The unpacked folder is removed like any other.
TEST_F(ProjectTest, ZipBombsFailTheImport) {
    const json unzipError{{"message", "Unzip error"}, {"code", 110}};
    // The failure an import answered, or only its title when it succeeded.
    auto failureOf = [](const json& answer) {
        return answer.contains("failed") ? answer["failed"] : json{{"imported", answer["ok"]["title"]}};
    };
    const auto ratio = makeArchive("ratio.prj", [] {
        auto entries = std::vector<zip::NewEntry>{{"mimetype", kProjectMimeType},
                                                  {"META-INF/file-version", "1.0.0.0"},
                                                  {"META-INF/metadata.json", "{}"},
                                                  {"PROJECT/projectDescriptor.json", "{}"}};
        entries.push_back({"PROJECT/IMAGES/zeros", std::string(size_t(64) << 20, '\0')});
        return entries;
    }());
    EXPECT_EQ(failureOf(importProject(ratio)), unzipError);
    EXPECT_EQ(leftWorkFolders(), std::vector<std::string>{});

    // Forty small entries, each declaring almost 4 GiB in its local and central headers.
    std::vector<zip::NewEntry> entries = projectEntries();
    for (int i = 0; i < 40; ++i) entries.push_back({"PROJECT/IMAGES/big" + std::to_string(i), "tiny"});
    const auto declared = makeArchive("declared.prj", entries);
    auto bytes = *readFile(declared);
    for (const auto& signature : {std::string("PK\x03\x04", 4), std::string("PK\x01\x02", 4)}) {
        const size_t sizeOffset = signature[2] == '\x03' ? 22 : 24;
        for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
            const std::string name = bytes.substr(at + (signature[2] == '\x03' ? 30 : 46), 18);
            if (name.rfind("PROJECT/IMAGES/big", 0) != 0) continue;
            for (int b = 0; b < 4; ++b) bytes[at + sizeOffset + b] = b == 0 ? '\xF0' : '\xFF';
        }
    }
    writeBytes(declared, bytes);
    EXPECT_EQ(failureOf(importProject(declared)), unzipError);
    EXPECT_EQ(leftWorkFolders(), std::vector<std::string>{});
}

// A Zarnu project goes out of the load/save folder and comes back under a new identifier, with
// every mention of the old one in its JSON file replaced.
TEST_F(ProjectTest, ZarnuProjectRoundTrip) {
    writeBytes(loadSave / "abc.json", R"({"id":"abc","cover":"abc/cover.json","pages":"abc/pages"})");
    writeBytes(loadSave / "abc" / "cover.json", "{}");
    fs::create_directories(loadSave / "abc" / "empty");
    const auto destination = root() / "out" / "Zarnu.prj";
    panelAnswers.push_back(destination);
    ASSERT_EQ(call("writeZarnuProjectExport", json{{"title", "Zarnu"}, {"projectId", "abc"}}),
              (json{{"ok", destination.string()}}));
    const auto listing = listArchive(destination);
    ASSERT_TRUE(listing.is_object());
    EXPECT_EQ(entryNames(listing),
              (std::vector<std::string>{"mimetype", "META-INF/file-version", "META-INF/project-id",
                                        "PROJECT/abc/cover.json", "PROJECT/abc/empty/.DS_Store", "PROJECT/abc.json"}));
    EXPECT_EQ(entry(listing, "mimetype")->at("text"), kZarnuProjectMimeType);
    EXPECT_EQ(entry(listing, "META-INF/project-id")->at("text"), "abc");

    const auto imported = importProject(destination);
    ASSERT_TRUE(imported.contains("ok")) << imported;
    EXPECT_EQ(imported["ok"], (json{{"title", "Zarnu"},
                                    {"projectJson", ""},
                                    {"metaJson", ""},
                                    {"pictureItems", json::array()},
                                    {"pictureIdMap", json::object()},
                                    {"projectType", "zarnu"}}));
    std::string newId;
    for (const auto& name : tree(loadSave)) {
        if (name.size() == 41 && endsWith(name, ".json")) newId = name.substr(0, 36);
    }
    ASSERT_EQ(newId.size(), 36u) << testing::PrintToString(tree(loadSave));
    EXPECT_EQ(newId, [&] {
        std::string lower = newId;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower;
    }());
    // Only the string that is the identifier changes; texts that contain it stay.
    EXPECT_EQ(readFile(loadSave / (newId + ".json")),
              R"({"id":")" + newId + R"(","cover":"abc/cover.json","pages":"abc/pages"})");
    EXPECT_EQ(readFile(loadSave / newId / "cover.json"), "{}");
    EXPECT_TRUE(fs::is_directory(loadSave / newId / "empty"));
    EXPECT_EQ(leftWorkFolders(), std::vector<std::string>{});
}

// The new identifier replaces the strings (values and keys) that are the old one, escaped or not,
// and nothing inside other strings: with the id "a", "name" stays "name". The rest of the text
// stays byte for byte.
TEST_F(ProjectTest, ZarnuImportReplacesOnlyStringsThatAreTheId) {
    const std::string original =
        "{\"id\": \"a\", \"name\": \"a name\",\n \"a\": [\"a\", \"banana\", \"\\u0061\", \"a/b\", 1.50e1],"
        " \"data\": \"\\\"a\\\"\"}";
    ASSERT_TRUE(json::accept(original)) << original;
    writeBytes(loadSave / "a.json", original);
    writeBytes(loadSave / "a" / "name.json", "{}");
    const auto destination = root() / "out" / "A.prj";
    panelAnswers.push_back(destination);
    ASSERT_EQ(call("writeZarnuProjectExport", json{{"title", "A"}, {"projectId", "a"}}),
              (json{{"ok", destination.string()}}));
    const auto imported = importProject(destination);
    ASSERT_TRUE(imported.contains("ok")) << imported;
    std::string newId;
    for (const auto& name : tree(loadSave)) {
        if (name.size() == 41 && endsWith(name, ".json")) newId = name.substr(0, 36);
    }
    ASSERT_EQ(newId.size(), 36u) << testing::PrintToString(tree(loadSave));
    const std::string quoted = "\"" + newId + "\"";
    EXPECT_EQ(readFile(loadSave / (newId + ".json")), "{\"id\": " + quoted + ", \"name\": \"a name\",\n " + quoted +
                                                          ": [" + quoted + ", \"banana\", " + quoted +
                                                          ", \"a/b\", 1.50e1], \"data\": \"\\\"a\\\"\"}");
    EXPECT_EQ(readFile(loadSave / newId / "name.json"), "{}");

    // A project file that is not JSON cannot be told apart from the text around the identifier:
    // the import fails and writes nothing.
    const auto before = tree(loadSave);
    const auto broken = makeArchive("broken.prj", {{"mimetype", kZarnuProjectMimeType},
                                                   {"META-INF/file-version", "1.0.0.0"},
                                                   {"META-INF/project-id", "a"},
                                                   {"PROJECT/a.json", R"({"id":"a")"},
                                                   {"PROJECT/a/name.json", "{}"}});
    const auto answer = importProject(broken);
    ASSERT_TRUE(answer.contains("failed")) << answer;
    EXPECT_EQ(answer["failed"]["code"], 110);
    EXPECT_EQ(tree(loadSave), before);
    EXPECT_EQ(leftWorkFolders(), std::vector<std::string>{});
}

// An entry name that is not UTF-8 would land in the load/save folder, whose listing the page reads
// as JSON: such an archive is refused before anything is unpacked, with a log line.
TEST_F(ProjectTest, ZarnuImportRefusesNamesThatAreNotUtf8) {
    const auto archive = makeArchive("latin1.prj", {{"mimetype", kZarnuProjectMimeType},
                                                    {"META-INF/file-version", "1.0.0.0"},
                                                    {"META-INF/project-id", "abc"},
                                                    {"PROJECT/abc.json", R"({"id":"abc"})"},
                                                    {"PROJECT/abc/caf\xe9.json", "{}"}});
    test::LogCapture logs;
    const auto answer = importProject(archive);
    ASSERT_TRUE(answer.contains("failed")) << answer;
    EXPECT_EQ(answer["failed"], (json{{"message", "Unzip error"}, {"code", 110}}));
    EXPECT_TRUE(
        logs.contains("E | Error importing project: the entry name \"PROJECT/abc/caf\\xe9.json\" is not UTF-8"));
    EXPECT_EQ(tree(loadSave), std::set<std::string>{});
}

// The Zarnu export packs what the load/save module would hand the page: a link that stays inside
// the load/save folder is packed as the file it names, and a link that leads out of it (to a
// private file or folder) fails the export, so that nothing from outside lands in an archive.
TEST_F(ProjectTest, ZarnuExportFollowsOnlyLinksInsideTheLoadSaveFolder) {
    const std::string secret = "PRIVATE-OUTSIDE-THE-FOLDER";
    writeBytes(root() / "private" / "secret.txt", secret);
    writeBytes(loadSave / "shared" / "logo.svg", "<svg/>");
    writeBytes(loadSave / "abc.json", "{}");
    writeBytes(loadSave / "abc" / "cover.json", "{}");
    fs::create_symlink("../shared/logo.svg", loadSave / "abc" / "logo.svg");
    fs::create_directory_symlink("../shared", loadSave / "abc" / "shared");
    const auto inside = root() / "out" / "Inside.prj";
    panelAnswers.push_back(inside);
    ASSERT_EQ(call("writeZarnuProjectExport", json{{"title", "Inside"}, {"projectId", "abc"}}),
              (json{{"ok", inside.string()}}));
    const auto listing = listArchive(inside);
    ASSERT_TRUE(listing.is_object());
    ASSERT_NE(entry(listing, "PROJECT/abc/logo.svg"), nullptr);
    EXPECT_EQ(entry(listing, "PROJECT/abc/logo.svg")->at("text"), "<svg/>");
    ASSERT_NE(entry(listing, "PROJECT/abc/shared/logo.svg"), nullptr);

    struct Case {
        const char* label;
        std::string id;
        std::function<void(const fs::path& folder)> make;
    };
    const std::vector<Case> cases = {
        {"a file of the project links out", "file",
         [&](const fs::path& folder) {
             writeBytes(folder / "file.json", "{}");
             fs::create_directories(folder / "file");
             fs::create_symlink(root() / "private" / "secret.txt", folder / "file" / "secret.txt");
         }},
        {"a folder of the project links out", "folder",
         [&](const fs::path& folder) {
             writeBytes(folder / "folder.json", "{}");
             fs::create_directories(folder / "folder");
             fs::create_directory_symlink(root() / "private", folder / "folder" / "photos");
         }},
        {"a relative link climbs out", "climb",
         [&](const fs::path& folder) {
             writeBytes(folder / "climb.json", "{}");
             fs::create_directories(folder / "climb");
             fs::create_symlink("../../../private/secret.txt", folder / "climb" / "secret.txt");
         }},
        {"the project's JSON file links out", "json",
         [&](const fs::path& folder) {
             fs::create_symlink(root() / "private" / "secret.txt", folder / "json.json");
             fs::create_directories(folder / "json");
         }},
        {"the project's folder links out", "whole",
         [&](const fs::path& folder) {
             writeBytes(folder / "whole.json", "{}");
             fs::create_directory_symlink(root() / "private", folder / "whole");
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        testCase.make(loadSave);
        const auto destination = root() / "out" / (testCase.id + ".prj");
        panelAnswers.push_back(destination);
        const auto answer = call("writeZarnuProjectExport", json{{"title", "T"}, {"projectId", testCase.id}});
        ASSERT_TRUE(answer.contains("failed")) << answer;
        EXPECT_EQ(answer["failed"]["code"], 110);
        EXPECT_EQ(readFile(destination).value_or("").find(secret), std::string::npos);
    }
    EXPECT_EQ(leftWorkFolders(), std::vector<std::string>{});
}

// A Zarnu archive's project id names files inside the unpacked folder and the load/save folder:
// one that is not a plain name fails the import and writes nothing.
TEST_F(ProjectTest, ZarnuArchiveWithHostileIdFails) {
    writeBytes(root() / "Pictures" / "secret.json", "secret");
    const auto before = tree(root() / "Pictures");
    const auto archive = makeArchive("zarnu.prj", {{"mimetype", kZarnuProjectMimeType},
                                                   {"META-INF/file-version", "1.0.0.0"},
                                                   {"META-INF/project-id", "../../Pictures/secret"},
                                                   {"PROJECT/x.json", "{}"}});
    const auto answer = importProject(archive);
    ASSERT_TRUE(answer.contains("failed")) << answer;
    EXPECT_EQ(answer["failed"]["code"], 110);
    EXPECT_EQ(tree(root() / "Pictures"), before);
}

TEST_F(ProjectTest, ZarnuExportWithoutPicturesFolderFails) {
    ProjectManager::Configuration configuration;
    configuration.imageLibrary = library;
    configuration.temporaryDirectory = temporary();
    configuration.savePanel = [](const std::string&, auto completion) { completion(std::nullopt); };
    ProjectManager noPictures(std::move(configuration));
    std::optional<Result<fs::path, ProjectError>> result;
    noPictures.exportZarnuProject("abc", root() / "out" / "z.prj", [&](auto answer) { result = std::move(answer); });
    mainqueue::runUntil([&] { return result.has_value(); }, std::chrono::seconds(10));
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().code, GeneralError::io);
    EXPECT_EQ(result->error().message, "fileNotFound: there is no Pictures folder");
    EXPECT_FALSE(fs::exists(root() / "out" / "z.prj"));
}

}  // namespace
}  // namespace pp
