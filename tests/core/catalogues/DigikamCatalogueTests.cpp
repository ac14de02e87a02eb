// The photo catalogue source against a digiKam library made from digiKam's own schema description
// (see tests/fixtures/catalogues/README.md), copied per test and treated as the user's library.

#include "core/catalogues/DigikamLibrary.h"
#include "core/catalogues/PhotoCatalogueSource.h"
#include "core/images/ImageIdentifier.h"
#include "core/images/WatchController.h"

#include "core/images/LibraryFixture.h"
#include "core/images/TestImages.h"

#include "base/CPtr.h"
#include "base/MainQueue.h"
#include "base/Text.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>

namespace pp {
namespace {

// Each test copies these files into its own root, so edits to the database stay within that test.
const std::filesystem::path kFixture = std::filesystem::path(PP_SOURCE_DIR) / "tests/fixtures/catalogues/digikam-7.9";

using Database = CPtr<sqlite3, sqlite3_close_v2>;

// Runs the statements and closes the database when owner goes out of scope. A failed ASSERT here
// returns only from this helper.
void execute(const std::filesystem::path& database, const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &raw), SQLITE_OK);
    Database owner(raw);
    char* message = nullptr;
    const int status = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message);
    ASSERT_EQ(status, SQLITE_OK) << (message ? message : "") << " in " << sql;
}

// Creates the parent folders first. The stream is a temporary, so the file is closed when the
// statement ends.
void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

class DigikamCatalogueTest : public test::LibraryFixture {
protected:
    void SetUp() override {
        test::LibraryFixture::SetUp();
        // Fixing the zone to UTC keeps time stamps in identifiers independent of the machine.
        setenv("TZ", "UTC", 1);
        tzset();
        database = root() / "home/Pictures/digikam4.db";
        std::filesystem::create_directories(root() / "home");
        std::filesystem::copy(kFixture / "Pictures", root() / "home/Pictures",
                              std::filesystem::copy_options::recursive);
        std::filesystem::copy_file(kFixture / "digikam4.db", database);
        // The collection root is the test's copy of the pictures.
        execute(database,
                "UPDATE AlbumRoots SET identifier = 'volumeid:?path=" + (root() / "home/Pictures").string() + "'");
        // A digikamrc whose SQLite database name is the copied folder, through which makeSource
        // finds the library.
        writeText(root() / "config/digikamrc", "[Database Settings]\nDatabase Name=" +
                                                   (root() / "home/Pictures").string() + "/\nDatabase Type=QSQLITE\n");
        context = makeContext();
        source = makeSource();
    }

    std::shared_ptr<PhotoCatalogueSource> makeSource() {
        auto made =
            makeDigikamCatalogueSource(context, digikamConfigCandidates(root() / "config", root() / "home"), nullptr);
        // Sets the consent setting for this library's key to 3. Without a library nothing is
        // stored and null is returned.
        if (made) settings->setInteger("VQPhotoCatalogueConsent-" + made->library().libraryKey(), 3);
        return made;
    }

    std::vector<std::shared_ptr<ImageFolder>> roots(PhotoCatalogueSource& from) {
        std::vector<std::shared_ptr<ImageFolder>> folders;
        // folders is read right after rootItems returns, so this relies on the callback having run
        // already.
        from.rootItems([&](auto result) {
            ASSERT_TRUE(result) << result.error().description();
            folders = result.value();
        });
        return folders;
    }

    static std::vector<ImageItem> list(ImageFolder& folder) {
        std::promise<std::vector<ImageItem>> done;
        auto items = std::make_shared<std::vector<ImageItem>>();
        // Items may come in several batches, gathered until one is flagged isLast while the future
        // blocks. done is captured by reference, so no answer may arrive after list returns.
        folder.items([&done, items](ImageItemsResponse response) {
            for (auto& item : response.items) items->push_back(item);
            if (response.flags.isLast) done.set_value(*items);
        });
        return done.get_future().get();
    }

    static std::string nameOf(const ImageItem& item) {
        if (auto* folder = std::get_if<std::shared_ptr<ImageFolder>>(&item)) return (*folder)->name().value_or("");
        return std::get<std::shared_ptr<Image>>(item)->url()->filename().string();
    }

    static std::vector<std::string> names(const std::vector<ImageItem>& items) {
        std::vector<std::string> result;
        result.reserve(items.size());
        for (const auto& item : items) result.push_back(nameOf(item));
        return result;
    }

    // Starts at the root named path[0] and descends by name through the rest. When names repeat
    // the last match wins, and a missing step leaves folder null and fails the expectation.
    std::shared_ptr<ImageFolder> find(const std::vector<std::string>& path) {
        std::shared_ptr<ImageFolder> folder;
        for (auto& root : roots(*source)) {
            if (root->name() == path.front()) folder = root;
        }
        for (size_t i = 1; folder && i < path.size(); ++i) {
            std::shared_ptr<ImageFolder> child;
            for (auto& item : list(*folder)) {
                if (nameOf(item) == path[i]) child = std::get<std::shared_ptr<ImageFolder>>(item);
            }
            folder = child;
        }
        EXPECT_TRUE(folder) << path.back();
        return folder;
    }

    std::filesystem::path database;
    std::shared_ptr<ImageLibraryContext> context;
    std::shared_ptr<PhotoCatalogueSource> source;
};

TEST_F(DigikamCatalogueTest, FoldersTagsAndSavedSearchesAreListedWithoutDigikamsOwn) {
    ASSERT_TRUE(source);
    std::vector<std::string> rootNames;
    for (auto& folder : roots(*source)) rootNames.push_back(folder->name().value_or(""));
    // The saved search first; the internal tags and digiKam's own search are not shown.
    EXPECT_EQ(rootNames, (std::vector<std::string>{"Beach pictures", "Beach", "Pictures", "Places"}));

    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"Beach pictures"}, {"lake.jpg", "beach.jpg"}},
        // Folders first, then pictures by date; a folder without pictures is listed inside its parent.
        {{"Pictures"}, {"Empty", "Holidays", "loose.jpg"}},
        {{"Pictures", "Holidays"}, {"Spain", "lake.jpg"}},
        // gone.jpg is in the library, but its file is missing.
        {{"Pictures", "Holidays", "Spain"}, {"beach.jpg"}},
        {{"Beach"}, {"lake.jpg", "beach.jpg"}},
        {{"Places"}, {"Spain"}},
        {{"Places", "Spain"}, {"beach.jpg"}},
    };
    for (const auto& [path, expected] : cases) {
        auto folder = find(path);
        ASSERT_TRUE(folder);
        EXPECT_EQ(names(list(*folder)), expected) << path.back();
        std::promise<int64_t> counted;
        folder->pictureCount([&counted](int64_t count) { counted.set_value(count); });
        auto answer = counted.get_future();
        // The count is answered through the main queue, so runUntil pumps it while polling the
        // future without blocking.
        ASSERT_TRUE(
            mainqueue::runUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                std::chrono::seconds(5)));
        // The expected count is the .jpg names listed directly, or the number of entries when
        // there are none. For example, Places lists only Spain and counts 1.
        const auto pictures =
            std::count_if(expected.begin(), expected.end(), [](const std::string& n) { return endsWith(n, ".jpg"); });
        EXPECT_EQ(answer.get(), pictures ? pictures : static_cast<int64_t>(expected.size())) << path.back();
    }
}

TEST_F(DigikamCatalogueTest, IdentifiersAreTheLibrarysUuidWithTheRowAndSurviveAReRead) {
    ASSERT_TRUE(source);
    std::set<std::string> folders;
    std::set<std::string> pictures;
    // Collects every folder and picture identifier by walking the whole tree.
    std::function<void(ImageFolder&)> walk = [&](ImageFolder& folder) {
        folders.insert(folder.identifier());
        for (auto& item : list(folder)) {
            if (auto* child = std::get_if<std::shared_ptr<ImageFolder>>(&item)) {
                walk(**child);
            } else {
                pictures.insert(std::get<std::shared_ptr<Image>>(item)->identifier());
            }
        }
    };
    for (auto& root : roots(*source)) walk(*root);
    // Three distinct pictures, though lake.jpg and beach.jpg appear under several folders.
    EXPECT_EQ(pictures.size(), 3u);
    // lake.jpg is picture 2, taken 2019-06-01 10:00 UTC.
    EXPECT_TRUE(pictures.count("VQPhotoKitSourcePrefix+1559383200.0+{5b7d3c0e-8a41-4d6e-9f3a-2c1b0e9d7a64}-p2"));

    // A second source over the same library must resolve every identifier the first one handed
    // out.
    auto again = makeSource();
    ASSERT_TRUE(again);
    for (const auto& identifier : folders) {
        again->folder(identifier, [&](auto result) { EXPECT_TRUE(result) << identifier; });
    }
    for (const auto& identifier : pictures) {
        again->image(identifier, [&](auto result) {
            ASSERT_TRUE(result) << identifier;
            EXPECT_EQ(result.value()->identifier(), identifier);
        });
    }
}

TEST_F(DigikamCatalogueTest, PicturesShowDigikamsOrientation) {
    ASSERT_TRUE(source);
    std::shared_ptr<Image> lake;
    for (auto& item : list(*find({"Beach"}))) {
        if (nameOf(item) == "lake.jpg") lake = std::get<std::shared_ptr<Image>>(item);
    }
    ASSERT_TRUE(lake);
    // 60 × 40 in the file, orientation 6 in the library.
    EXPECT_EQ(lake->json()["dimensionX"], 40);
    EXPECT_EQ(lake->json()["dimensionY"], 60);
    auto destination = lake->cacheURL(1000, RenditionQuality::high, KeepPng::no);
    ASSERT_TRUE(destination);
    std::promise<Result<std::filesystem::path, ImageError>> done;
    lake->renderScaled(1000, destination.value(), KeepPng::no, [&done](auto result) { done.set_value(result); });
    auto rendered = done.get_future().get();
    ASSERT_TRUE(rendered);
    auto rendition = test::inspect(rendered.value());
    ASSERT_TRUE(rendition);
    // Asked for 1000 but rendered at 40 by 60, so the picture is turned but not scaled up.
    EXPECT_EQ(rendition->width, 40);
    EXPECT_EQ(rendition->height, 60);
}

// The root names, in the order the source answers them.
std::vector<std::string> rootNamesOf(const std::vector<std::shared_ptr<ImageFolder>>& folders) {
    std::vector<std::string> names;
    names.reserve(folders.size());
    for (const auto& folder : folders) names.push_back(folder->name().value_or(""));
    return names;
}

constexpr const char* kLibraryUuid = "{5b7d3c0e-8a41-4d6e-9f3a-2c1b0e9d7a64}";

// A tag chain far deeper than any stack: "Deep 1" at the top, "Deep 500000" at the bottom on
// lake.jpg. digiKam's trigger would copy every ancestor of each new tag into TagsTree (a square of
// the depth in rows); the library here is a damaged one, without it.
TEST_F(DigikamCatalogueTest, ADeepTagChainIsListedWithTheRestOfTheLibrary) {
    constexpr int kDepth = 500000;
    // Inserts tags 1001 to 501000, each under the one before and the first at the top level. The
    // trigger is dropped first so TagsTree is not filled, and the last tag is put on picture 2,
    // lake.jpg.
    execute(database,
            "DROP TRIGGER insert_tagstree; "
            "WITH RECURSIVE chain(depth) AS (SELECT 1 UNION ALL SELECT depth + 1 FROM chain WHERE depth < " +
                std::to_string(kDepth) +
                ") INSERT INTO Tags (id, pid, name) SELECT 1000 + depth, "
                "CASE depth WHEN 1 THEN 0 ELSE 999 + depth END, 'Deep ' || depth FROM chain; "
                "INSERT INTO ImageTags (imageid, tagid) VALUES (2, " +
                std::to_string(1000 + kDepth) + ")");
    ASSERT_TRUE(source);
    EXPECT_EQ(rootNamesOf(roots(*source)),
              (std::vector<std::string>{"Beach pictures", "Beach", "Deep 1", "Pictures", "Places"}));
    auto second = find({"Deep 1", "Deep 2"});
    ASSERT_TRUE(second);
    EXPECT_EQ(names(list(*second)), (std::vector<std::string>{"Deep 3"}));
    std::shared_ptr<ImageFolder> bottom;
    // The bottom tag is opened by its identifier, prefix plus library UUID plus -t and the tag id,
    // rather than by walking down to it.
    source->folder(std::string("VQPhotoKitSourcePrefix+") + kLibraryUuid + "-t" + std::to_string(1000 + kDepth),
                   [&](auto result) {
                       ASSERT_TRUE(result);
                       bottom = result.value();
                   });
    ASSERT_TRUE(bottom);
    EXPECT_EQ(names(list(*bottom)), (std::vector<std::string>{"lake.jpg"}));
    // The tags already in the library still list as before.
    EXPECT_EQ(names(list(*find({"Places", "Spain"}))), (std::vector<std::string>{"beach.jpg"}));
}

// A saved search whose groups nest 400,000 deep lists nothing (with a log line); the rest of the
// library, the other saved search included, is listed as before.
TEST_F(DigikamCatalogueTest, ADeeplyNestedSavedSearchListsNothingAndTheRestIsListed) {
    constexpr int kDepth = 400000;
    std::string query = R"(<?xml version="1.0"?><search>)";
    for (int i = 0; i < kDepth; ++i) query += "<group>";
    query += R"(<field name="keyword" relation="like">beach</field>)";
    for (int i = 0; i < kDepth; ++i) query += "</group>";
    query += "</search>";
    // The query is spliced into the SQL between single quotes, which it does not contain.
    execute(database, "INSERT INTO Searches (id, type, name, query) VALUES (10, 2, 'Deep search', '" + query + "')");
    test::LogCapture logs;
    ASSERT_TRUE(source);
    // The deep search is left out of the roots, and the other saved search stays first.
    EXPECT_EQ(rootNamesOf(roots(*source)), (std::vector<std::string>{"Beach pictures", "Beach", "Pictures", "Places"}));
    EXPECT_TRUE(logs.contains("\"Deep search\" nests its groups deeper than"));
    EXPECT_EQ(names(list(*find({"Beach pictures"}))), (std::vector<std::string>{"lake.jpg", "beach.jpg"}));
}

TEST_F(DigikamCatalogueTest, OnlyKnownSchemasAreRead) {
    // Versions 15 and 16 are read. 17 and 14 still give a source, but with no roots and a log line
    // naming the schema.
    for (int version : {15, 16, 17, 14}) {
        execute(database, "UPDATE Settings SET value = '" + std::to_string(version) + "' WHERE keyword = 'DBVersion'");
        test::LogCapture logs;
        auto fresh = makeSource();
        ASSERT_TRUE(fresh);
        const bool known = version == 15 || version == 16;
        EXPECT_EQ(roots(*fresh).empty(), !known) << version;
        EXPECT_EQ(logs.contains("schema " + std::to_string(version)), !known) << version;
    }
}

TEST_F(DigikamCatalogueTest, TheLibraryIsFoundThroughDigikamrcAndAServerIsSkipped) {
    const auto rc = root() / "config/digikamrc";
    struct Case {
        std::string settings;
        bool found;
    };
    const std::string folder = (root() / "home/Pictures").string();
    const Case cases[] = {
        {"Database Name=" + folder + "\nDatabase Type=QSQLITE\n", true},
        {"Database Name=" + folder + "/digikam4.db\n", true},
        {"Database Name=" + folder + "\nDatabase Type=QMYSQL\nDatabase Hostname=localhost\n", false},
        {"Database Type=QSQLITE\n", false},
        {"Database Name=" + (root() / "nowhere").string() + "\n", false},
    };
    for (const auto& c : cases) {
        writeText(rc, "[General]\nDatabase Name=/elsewhere\n\n[Database Settings]\n" + c.settings);
        test::LogCapture logs;
        auto made = makeSource();
        EXPECT_EQ(static_cast<bool>(made), c.found) << c.settings;
        if (made) {
            // Both forms of the name resolve to the same database path.
            EXPECT_EQ(made->library().database(), database);
            EXPECT_EQ(made->library().applicationName(), "digiKam");
        }
        if (c.settings.find("QMYSQL") != std::string::npos) {
            EXPECT_TRUE(logs.contains("QMYSQL")) << c.settings;
        }
    }
    std::filesystem::remove(rc);
    // Without a digikamrc no library is found.
    EXPECT_FALSE(makeSource());
}

TEST_F(DigikamCatalogueTest, AChangeIsNoticedByTheWatch) {
    ASSERT_TRUE(source);
    source->startMonitoring();
    auto places = find({"Places", "Spain"});
    ASSERT_TRUE(places);
    int reports = 0;
    places->watch([&](std::shared_ptr<ImageFolder>) { ++reports; });
    // digiKam tags lake.jpg with "Spain".
    execute(database, "INSERT INTO ImageTags (imageid, tagid) VALUES (2, 4)");
    // The report arrives through the main queue, which is run until the watch has fired once.
    ASSERT_TRUE(mainqueue::runUntil([&] { return reports > 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(names(list(*places)), (std::vector<std::string>{"lake.jpg", "beach.jpg"}));
    // The controller is shared, so it is stopped to keep it from running into later tests.
    WatchController::shared().stop();
}

}  // namespace
}  // namespace pp
