// The photo catalogue source against a real Shotwell library (made by Shotwell itself, see
// tests/fixtures/catalogues/README.md), copied per test and treated as the user's library.

#include "core/catalogues/PhotoCatalogueFolder.h"
#include "core/catalogues/PhotoCatalogueImage.h"
#include "core/catalogues/PhotoCatalogueSource.h"
#include "core/images/ImageIdentifier.h"
#include "core/images/WatchController.h"

#include "core/images/LibraryFixture.h"
#include "core/images/TestImages.h"

#include "base/CPtr.h"
#include "base/MainQueue.h"
#include "base/NotificationCenter.h"
#include "base/Text.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vips/vips8>

#include <fstream>
#include <future>
#include <set>

namespace pp {
namespace {

// The fixture library under the source tree; PP_SOURCE_DIR is set by the build.
const std::filesystem::path kFixture = std::filesystem::path(PP_SOURCE_DIR) / "tests/fixtures/catalogues/shotwell-0.30";

using Database = CPtr<sqlite3, sqlite3_close_v2>;

// Runs SQL on the test's copy of the library, as Shotwell would.
void execute(const std::filesystem::path& database, const std::string& sql) {
    // The handle is owned by Database, which closes it with sqlite3_close_v2, so it is also closed
    // when a failing ASSERT returns early.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &raw), SQLITE_OK);
    Database owner(raw);
    char* message = nullptr;
    const int status = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message);
    ASSERT_EQ(status, SQLITE_OK) << (message ? message : "") << " in " << sql;
}

// Each test gets its own copy of the fixture's pictures and database, laid out under a fake home
// folder.
class PhotoCatalogueTest : public test::LibraryFixture {
protected:
    // Order matters: the database copy must be rewritten and consent stored before the source is
    // created.
    void SetUp() override {
        test::LibraryFixture::SetUp();
        // Event names and years are local dates; the fixture was made in UTC.
        setenv("TZ", "UTC", 1);
        tzset();
        // The database goes where Shotwell keeps it under the fake home, so the discovery test
        // finds this copy first.
        database = root() / "home/.local/share/shotwell/data/photo.db";
        pictures = root() / "home/Pictures";
        std::filesystem::create_directories(database.parent_path());
        std::filesystem::copy(kFixture / "Pictures", pictures, std::filesystem::copy_options::recursive);
        std::filesystem::copy_file(kFixture / "photo.db", database);
        // root.txt holds the picture folder path recorded in the fixture. The UPDATE keeps
        // everything after that prefix and puts the copy's folder in its place. With prefix
        // "/a/Pictures", the row "/a/Pictures/beach-1.jpg" becomes pictures + "/beach-1.jpg".
        std::ifstream rootFile(kFixture / "root.txt");
        std::string original;
        std::getline(rootFile, original);
        execute(database, "UPDATE PhotoTable SET filename = '" + pictures.string() + "' || substr(filename, length('" +
                              original + "') + 1)");
        context = makeContext();
        // Stores consent 3 under a key derived from the library, which the consent tests show
        // means authorized, so most tests read the catalogue without being asked.
        settings->setInteger("VQPhotoCatalogueConsent-" + ShotwellLibrary(database, root()).libraryKey(), 3);
        // No asker is given, so no consent question can be raised.
        source = PhotoCatalogueSource::create(context, database, nullptr);
    }

    // ASSERT_TRUE inside the callback returns only from the lambda, so on an error the vector
    // comes back empty and callers then fail on what is missing.
    std::vector<std::shared_ptr<ImageFolder>> roots(PhotoCatalogueSource& from) {
        std::vector<std::shared_ptr<ImageFolder>> folders;
        from.rootItems([&](auto result) {
            ASSERT_TRUE(result) << result.error().description();
            folders = result.value();
        });
        return folders;
    }

    // Waits with a plain get() and does not pump the main queue, so it needs the listing to finish
    // without the main queue running. done is captured by reference, which holds because get()
    // waits for it.
    static std::vector<ImageItem> list(ImageFolder& folder) {
        std::promise<std::vector<ImageItem>> done;
        auto items = std::make_shared<std::vector<ImageItem>>();
        folder.items([&done, items](ImageItemsResponse response) {
            for (auto& item : response.items) items->push_back(item);
            if (response.flags.isLast) done.set_value(*items);
        });
        return done.get_future().get();
    }

    // A folder is named by its name, or "" if it has none; a picture is named by its file name.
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

    // ADD_FAILURE records the miss without stopping, and nullptr lets the caller assert.
    std::shared_ptr<ImageFolder> rootNamed(const std::string& name) {
        for (auto& folder : roots(*source)) {
            if (folder->name() == name) return folder;
        }
        ADD_FAILURE() << "no root folder " << name;
        return nullptr;
    }

    std::shared_ptr<ImageFolder> childNamed(ImageFolder& parent, const std::string& name) {
        for (auto& item : list(parent)) {
            if (nameOf(item) == name) return std::get<std::shared_ptr<ImageFolder>>(item);
        }
        ADD_FAILURE() << "no folder " << name;
        return nullptr;
    }

    // Searches "Last import", which holds all seven pictures in the case table below.
    std::shared_ptr<Image> pictureNamed(const std::string& fileName) {
        for (auto& item : list(*rootNamed("Last import"))) {
            if (nameOf(item) == fileName) return std::get<std::shared_ptr<Image>>(item);
        }
        ADD_FAILURE() << "no picture " << fileName;
        return nullptr;
    }

    std::filesystem::path database;
    std::filesystem::path pictures;
    std::shared_ptr<ImageLibraryContext> context;
    std::shared_ptr<PhotoCatalogueSource> source;
};

// Root order is the smart albums, then years, then tags.
TEST_F(PhotoCatalogueTest, RootsAreSmartAlbumsThenYearsAndTagsEmptyOnesLeftOut) {
    std::vector<std::string> rootNames;
    for (auto& folder : roots(*source)) {
        rootNames.push_back(folder->name().value_or(""));
        // Every root carries the catalogue's prefix, and none can be removed by the user; "false"
        // is compared as a string.
        EXPECT_TRUE(identifier::prefixOf(folder->identifier()) == identifier::kPhotoKitSourcePrefix);
        EXPECT_EQ(folder->json()["removable"], "false");
    }
    // "Zebra search" matches nothing and is left out.
    EXPECT_EQ(rootNames, (std::vector<std::string>{"Beach search", "Flagged", "Last import", "2019", "2021", "Beach",
                                                   "Garden", "Places"}));
}

TEST_F(PhotoCatalogueTest, AlbumsListTheirChildrenThenTheirPicturesByDate) {
    // Each case is a path of names from a root down, followed by the expected listing: child
    // folders first, then pictures.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"Beach search"}, {"beach-1.jpg", "beach-2.jpg", "beach-3.jpg"}},
        {{"Flagged"}, {"beach-3.jpg"}},
        {{"Last import"},
         {"beach-1.jpg", "beach-2.jpg", "beach-3.jpg", "paris-1.jpg", "garden-1.jpg", "garden-2.jpg", "undated.jpg"}},
        // Unnamed events are named by their date as Shotwell shows them, and sorted by title.
        {{"2019"}, {"Sat Jun 1, 2019", "Thu Aug 15, 2019"}},
        {{"2019", "Sat Jun 1, 2019"}, {"beach-1.jpg", "beach-2.jpg", "beach-3.jpg"}},
        {{"2021"}, {"Garden party"}},
        {{"2021", "Garden party"}, {"garden-1.jpg", "garden-2.jpg"}},
        {{"Places"}, {"France", "Spain", "beach-1.jpg", "paris-1.jpg"}},
        {{"Places", "Spain"}, {"beach-1.jpg"}},
        {{"Beach"}, {"beach-1.jpg", "beach-2.jpg"}},
    };
    for (const auto& [path, expected] : cases) {
        auto folder = rootNamed(path.front());
        // Descends one name at a time and stops early once childNamed has failed.
        for (size_t i = 1; folder && i < path.size(); ++i) folder = childNamed(*folder, path[i]);
        ASSERT_TRUE(folder) << path.back();
        EXPECT_EQ(names(list(*folder)), expected) << path.back();

        std::promise<int64_t> counted;
        folder->pictureCount([&counted](int64_t count) { counted.set_value(count); });
        auto answer = counted.get_future();
        // pictureCount answers through the main queue, which is pumped for up to 5 s.
        ASSERT_TRUE(
            mainqueue::runUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                std::chrono::seconds(5)));
        // Pictures are counted where there are any, else the child albums.
        const auto pictureCount =
            std::count_if(expected.begin(), expected.end(), [](const std::string& n) { return endsWith(n, ".jpg"); });
        EXPECT_EQ(answer.get(), pictureCount ? pictureCount : static_cast<int64_t>(expected.size())) << path.back();
    }
}

TEST_F(PhotoCatalogueTest, PicturesCarryTheCatalogueDateAndTheSizeAsDisplayed) {
    // The expected values for one picture: as displayed, with the date in seconds.
    struct Case {
        const char* file;
        int64_t width, height;  // as displayed
        double date;            // seconds: the capture time, else when it was imported
    };
    // undated.jpg has no capture time, so its expected date is its import time as read from the
    // catalogue. The value is 0 if the picture is not found.
    const int64_t imported = [&] {
        auto catalogue = source->catalogue();
        for (const auto& picture : catalogue->pictures) {
            if (std::filesystem::path(picture.original).filename() == "undated.jpg") return picture.timeCreated;
        }
        return int64_t(0);
    }();
    // EXIF orientation 6 turns the picture a quarter, so its displayed width and height are the
    // stored ones swapped.
    const Case cases[] = {
        {"beach-1.jpg", 64, 48, 1559383200},
        {"beach-2.jpg", 40, 60, 1559388600},                     // EXIF orientation 6 in the file
        {"undated.jpg", 30, 40, static_cast<double>(imported)},  // turned in Shotwell, no capture time
    };
    for (const auto& c : cases) {
        auto picture = pictureNamed(c.file);
        ASSERT_TRUE(picture);
        const auto json = picture->json();
        EXPECT_EQ(json["dimensionX"], c.width) << c.file;
        EXPECT_EQ(json["dimensionY"], c.height) << c.file;
        // filesize is expected to equal width × height, for example 64 × 48 = 3072.
        EXPECT_EQ(json["filesize"], c.width * c.height) << c.file;
        // exifDate is in milliseconds.
        EXPECT_EQ(json["exifDate"].get<double>(), c.date * 1000) << c.file;
        // The sizes are already upright, so the orientation reported is always 1.
        EXPECT_EQ(json["orientation"], 1);
        const auto parts = identifier::split(picture->identifier());
        // The identifier's second part is the date written with floatingText.
        EXPECT_EQ(parts[1], identifier::floatingText(c.date)) << c.file;
    }
}

// Every folder and picture identifier that a listing gives out resolves again, also from a new
// source reading the library afresh; another library gives other identifiers.
TEST_F(PhotoCatalogueTest, IdentifiersSurviveAReReadAndStaleOnesAreMissing) {
    // Sets, so that pictures appearing in several albums count once. The 13 folders are 8 roots, 2
    // events of 2019, Garden party, France and Spain.
    std::set<std::string> folders;
    std::set<std::string> pictures;
    // Held in a std::function so that the lambda can call itself.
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
    EXPECT_EQ(pictures.size(), 7u);
    EXPECT_EQ(folders.size(), 13u);

    // A second source reads the library afresh.
    auto again = PhotoCatalogueSource::create(context, database, nullptr);
    for (const auto& identifier : folders) {
        again->folder(identifier, [&](auto result) {
            ASSERT_TRUE(result) << identifier;
            EXPECT_EQ(result.value()->identifier(), identifier);
        });
    }
    for (const auto& identifier : pictures) {
        again->image(identifier, [&](auto result) {
            ASSERT_TRUE(result) << identifier;
            EXPECT_EQ(result.value()->identifier(), identifier);
        });
    }

    // Shotwell drops an event and reuses the row id for a new one: the old folder is gone.
    const auto event = childNamed(*rootNamed("2021"), "Garden party")->identifier();
    execute(database, "UPDATE EventTable SET time_created = time_created + 1 WHERE name = 'Garden party'");
    // refresh() answers true when the re-read succeeded.
    ASSERT_TRUE(again->refresh());
    again->folder(event, [](auto result) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().bridgeError(), GeneralError::pictureNotExists);
    });
    // Malformed identifiers: the prefix alone, a single part that is not an identifier, and a
    // well-shaped pair naming nothing.
    for (const char* bad :
         {"VQPhotoKitSourcePrefix", "VQPhotoKitSourcePrefix+nothing", "VQPhotoKitSourcePrefix+1.0+x"}) {
        again->folder(bad, [&](auto result) { EXPECT_FALSE(result) << bad; });
        again->image(bad, [&](auto result) { EXPECT_FALSE(result) << bad; });
    }

    // The same pictures in a library at another place are other pictures.
    const auto elsewhere = root() / "other/photo.db";
    std::filesystem::create_directories(elsewhere.parent_path());
    std::filesystem::copy_file(database, elsewhere);
    EXPECT_NE(ShotwellLibrary(elsewhere, root()).libraryKey(), ShotwellLibrary(database, root()).libraryKey());
}

TEST_F(PhotoCatalogueTest, RenditionsAreTurnedByTheCatalogueNotTwice) {
    struct Case {
        const char* file;
        int width, height;
    };
    // undated.jpg has no orientation in its file and was turned in Shotwell; beach-2.jpg carries
    // orientation 6 in its file, which Shotwell took over.
    for (const Case& c : {Case{"undated.jpg", 30, 40}, Case{"beach-2.jpg", 40, 60}, Case{"beach-1.jpg", 64, 48}}) {
        auto picture = pictureNamed(c.file);
        ASSERT_TRUE(picture);
        // 1000 pixels is larger than any of these pictures, so that rendition keeps their full
        // displayed size. The 20 pixel one must be made in order after it.
        for (int64_t size : {int64_t(1000), int64_t(20)}) {
            // cacheURL gives the file the rendition is written to.
            auto destination = picture->cacheURL(size, RenditionQuality::high, KeepPng::no);
            ASSERT_TRUE(destination);
            std::promise<Result<std::filesystem::path, ImageError>> done;
            picture->renderScaled(size, destination.value(), KeepPng::no,
                                  [&done](auto result) { done.set_value(std::move(result)); });
            auto rendered = done.get_future().get();
            ASSERT_TRUE(rendered) << rendered.error().description();
            auto rendition = test::inspect(rendered.value());
            ASSERT_TRUE(rendition);
            // The 20 pixel one is made from the 1000 pixel rendition, which is upright already.
            const double scale = size == 20 ? 20.0 / std::max(c.width, c.height) : 1.0;
            EXPECT_EQ(rendition->width, static_cast<int>(std::lround(c.width * scale))) << c.file << " " << size;
            EXPECT_EQ(rendition->height, static_cast<int>(std::lround(c.height * scale))) << c.file << " " << size;
        }
    }
}

// paris-1.jpg (64 × 48) was cropped to 16:9 in Shotwell's photo page and then turned right; the
// crop is kept in the library in the unturned picture's pixels (columns 5 to 59, rows 9 to 39).
TEST_F(PhotoCatalogueTest, ShotwellsCropIsCutBeforeTheRotationTurnsIt) {
    auto picture = pictureNamed("paris-1.jpg");
    ASSERT_TRUE(picture);
    const auto json = picture->json();
    // The crop is columns 5 to 59 and rows 9 to 39 inclusive, so 55 × 31. Turning it right gives
    // 31 × 55.
    EXPECT_EQ(json["dimensionX"], 31);
    EXPECT_EQ(json["dimensionY"], 55);
    EXPECT_EQ(json["filesize"], 31 * 55);

    // Mean difference per sample from the original cut and turned here.
    auto original = vips::VImage::new_from_file((pictures / "paris-1.jpg").c_str());
    // extract_area takes left, top, width and height, here the inclusive edges converted to sizes.
    auto cut = original.extract_area(5, 9, 55, 31);
    // Returns the mean absolute difference per sample as float. A size mismatch answers 255, the
    // largest difference between 8-bit samples, so a wrong shape never passes.
    auto differenceFrom = [](const vips::VImage& expected, const std::filesystem::path& file) {
        auto image = vips::VImage::new_from_file(file.c_str());
        if (image.width() != expected.width() || image.height() != expected.height()) return 255.0;
        return (image.cast(VIPS_FORMAT_FLOAT) - expected.cast(VIPS_FORMAT_FLOAT)).abs().avg();
    };
    std::filesystem::path full;
    // The small rendition comes second because it is made from the large one.
    for (int64_t size : {int64_t(1000), int64_t(20)}) {
        auto destination = picture->cacheURL(size, RenditionQuality::high, KeepPng::no);
        ASSERT_TRUE(destination);
        std::promise<Result<std::filesystem::path, ImageError>> done;
        picture->renderScaled(size, destination.value(), KeepPng::no,
                              [&done](auto result) { done.set_value(std::move(result)); });
        auto rendered = done.get_future().get();
        ASSERT_TRUE(rendered) << rendered.error().description();
        auto rendition = test::inspect(rendered.value());
        ASSERT_TRUE(rendition);
        // The small one is made from the large rendition, which is cut and turned already.
        EXPECT_EQ(rendition->width, size == 20 ? 11 : 31) << size;
        EXPECT_EQ(rendition->height, size == 20 ? 20 : 55) << size;
        if (size == 1000) full = rendered.value();
    }
    // Shotwell turned it right: the picture's top is on the right now.
    const double right = differenceFrom(cut.rot(VIPS_ANGLE_D90), full);
    EXPECT_LT(right, 6.0);
    EXPECT_GT(differenceFrom(cut.rot(VIPS_ANGLE_D270), full), right + 10.0);

    // The copy kept for a project shows the same.
    std::promise<bool> copied;
    // The kept copy is answered through the main queue, which is pumped for up to 5 s.
    picture->copyRetainableImage(root() / "kept.png", [&copied](bool ok) { copied.set_value(ok); });
    auto answer = copied.get_future();
    ASSERT_TRUE(
        mainqueue::runUntil([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                            std::chrono::seconds(5)));
    ASSERT_TRUE(answer.get());
    EXPECT_LT(differenceFrom(cut.rot(VIPS_ANGLE_D90), root() / "kept.png"), 6.0);
}

// A pure function over Shotwell's transformations text, checked against a 64 × 48 picture.
TEST(ShotwellCrop, EdgesAreInclusiveAndLimitedToThePicture) {
    struct Case {
        const char* transformations;
        std::optional<CropRect> crop;  // in a 64 × 48 picture
    };
    const Case cases[] = {
        {"[crop]\nleft=5\ntop=9\nbottom=39\nright=59\n", CropRect{5, 9, 55, 31}},
        // Other edits beside the crop.
        {"[adjustments]\nexposure=0\n\n[crop]\nleft=0\ntop=0\nright=9\nbottom=9\n", CropRect{0, 0, 10, 10}},
        // Edges beyond the picture end at it; the whole picture is no crop.
        {"[crop]\nleft=60\ntop=40\nright=100\nbottom=100\n", CropRect{60, 40, 4, 8}},
        {"[crop]\nleft=0\ntop=0\nright=63\nbottom=47\n", std::nullopt},
        // Shotwell ignores a crop with an edge missing or negative; what is not a key file is no crop.
        {"[crop]\nleft=5\ntop=9\nright=59\n", std::nullopt},
        {"[crop]\nleft=-1\ntop=9\nright=59\nbottom=39\n", std::nullopt},
        {"[crop]\nleft=50\ntop=9\nright=20\nbottom=39\n", std::nullopt},
        {"[adjustments]\nexposure=0\n", std::nullopt},
        {"not a key file", std::nullopt},
        {"", std::nullopt},
    };
    // Edges are inclusive, so left 5 and right 59 give width 55. Clipping: right 100 ends at 63,
    // giving width 64 − 60 = 4, and bottom 100 ends at 47, giving height 8. A crop covering the
    // whole picture, a missing or negative edge, left beyond right, and text with no crop group
    // all give no crop.
    for (const auto& c : cases) EXPECT_EQ(shotwellCrop(c.transformations, 64, 48), c.crop) << c.transformations;
}

TEST_F(PhotoCatalogueTest, AnEditedCopyIsWhatRenditionsShow) {
    // An external editor's copy, recorded the way Shotwell records it.
    const auto edited = pictures / "garden-2_modified.jpg";
    // The edited copy is 90 × 30, a different shape from the original, so a rendition shows which
    // file it was made from.
    test::writeJpeg(edited, 90, 30);
    // Records the copy as Shotwell does: a backing photo row, and editable_id with the new size on
    // garden-2's row.
    execute(database,
            "CREATE TABLE BackingPhotoTable (id INTEGER PRIMARY KEY, filepath TEXT UNIQUE NOT NULL, timestamp "
            "INTEGER, filesize INTEGER, width INTEGER, height INTEGER, original_orientation INTEGER, file_format "
            "INTEGER, time_created INTEGER);"
            "INSERT INTO BackingPhotoTable VALUES (1, '" +
                edited.string() +
                "', 0, 0, 90, 30, 1, 0, 0);"
                "UPDATE PhotoTable SET editable_id = 1, width = 90, height = 30 WHERE filename LIKE '%/garden-2.jpg';");
    // A new source, so the changed database is read.
    source = PhotoCatalogueSource::create(context, database, nullptr);
    std::shared_ptr<Image> picture;
    for (auto& item : list(*rootNamed("Last import"))) {
        auto image = std::get<std::shared_ptr<Image>>(item);
        // Matched by the catalogue's original path, because url() now points at the edited copy.
        const auto& original = std::static_pointer_cast<PhotoCatalogueImage>(image)->picture().original;
        if (std::filesystem::path(original).filename() == "garden-2.jpg") {
            picture = image;
        }
    }
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->url(), edited);
    auto destination = picture->cacheURL(45, RenditionQuality::high, KeepPng::no);
    std::promise<Result<std::filesystem::path, ImageError>> done;
    // 45 along the long side of 90 × 30 gives 45 × 15.
    picture->renderScaled(45, destination.value(), KeepPng::no, [&done](auto result) { done.set_value(result); });
    auto rendered = done.get_future().get();
    ASSERT_TRUE(rendered);
    auto rendition = test::inspect(rendered.value());
    EXPECT_EQ(rendition->width, 45);
    EXPECT_EQ(rendition->height, 15);
}

TEST_F(PhotoCatalogueTest, AChangeIsNoticedByTheWatchAndTheRootsFollow) {
    // Monitoring must be started before any change is made, or the change is not noticed.
    source->startMonitoring();
    auto flagged = rootNamed("Flagged");
    int reports = 0;
    flagged->watch([&](std::shared_ptr<ImageFolder>) { ++reports; });
    int rootChanges = 0;
    // Counts changes to the library's root list, which the new tag triggers.
    auto observer = NotificationCenter::shared().addObserver(kImageLibraryRootItemsDidChange,
                                                             [&](const Notification&) { ++rootChanges; });

    // Shotwell flags a second picture and adds a tag.
    execute(database,
            "UPDATE PhotoTable SET flags = 16 WHERE filename LIKE '%/paris-1.jpg';"
            "INSERT INTO TagTable (name, photo_id_list, time_created) VALUES ('Zoo', 'thumb0000000000000001,', 5)");
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(mainqueue::runUntil([&] { return reports > 0 && rootChanges > 0; }, std::chrono::seconds(5)));
    // Reported after the changes settled, not at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(PhotoCatalogueSource::kSettleMilliseconds - 50));
    EXPECT_EQ(names(list(*flagged)), (std::vector<std::string>{"beach-3.jpg", "paris-1.jpg"}));
    // Both writes arrive as a single report.
    EXPECT_EQ(reports, 1);
    // Stops the shared watch controller so that it does not reach into later tests.
    WatchController::shared().stop();
}

TEST_F(PhotoCatalogueTest, WhileShotwellWritesTheLastGoodReadIsUsed) {
    ASSERT_EQ(names(list(*rootNamed("Flagged"))), std::vector<std::string>{"beach-3.jpg"});
    // A journal beside the database marks a write in progress.
    const auto journal = std::filesystem::path(database.string() + "-journal");
    execute(database, "UPDATE PhotoTable SET flags = 16");
    // Shotwell's next transaction has begun.
    test::writeBytes(journal, std::string(512, '\1'));
    // With the journal present, refresh() declines and the previous catalogue stays, so Flagged
    // still lists one picture.
    EXPECT_FALSE(source->refresh());
    EXPECT_EQ(names(list(*rootNamed("Flagged"))), std::vector<std::string>{"beach-3.jpg"});
    std::filesystem::remove(journal);
    EXPECT_TRUE(source->refresh());
    // Once the journal is gone, the earlier write is read, and all seven pictures are flagged.
    EXPECT_EQ(list(*rootNamed("Flagged")).size(), 7u);
}

// A copy made while Shotwell wrote is made again: the database changed during the copy, or the
// copy fails its check.
TEST_F(PhotoCatalogueTest, ATornCopyIsMadeAgain) {
    // Two ways a copy can go bad. One changes the live database while the copy is being made. The
    // other overwrites 12 KiB of the copy, starting 8 KiB in.
    const std::vector<std::pair<const char*, std::function<void(const std::filesystem::path&)>>> tears = {
        {"changed during the copy",
         [&](const std::filesystem::path&) { execute(database, "UPDATE PhotoTable SET title = 'new' WHERE id = 1"); }},
        {"copy fails its check",
         [](const std::filesystem::path& copy) {
             std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(4096 * 2);
             const std::string garbage(4096 * 3, '\x5a');
             file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
         }},
    };
    for (const auto& [what, tear] : tears) {
        // Copies are made in the scratch folder.
        ShotwellLibrary library(database, root() / "scratch");
        // The hook gets the copy and the attempt number. It tears only the first attempt, so a
        // second, clean copy is read and lastAttempts is 2.
        library.setCopyHook([&, tear = tear](const std::filesystem::path& copy, int attempt) {
            if (attempt == 1) tear(copy);
        });
        auto read = library.read();
        ASSERT_TRUE(read) << what;
        EXPECT_EQ(library.lastAttempts(), 2) << what;
        EXPECT_EQ(read.value()->pictures.size(), 7u) << what;
    }
}

// A read of a library whose files are as they were at the last read gives that read again; one
// after a change, or soon after a write (file times are coarse), copies and reads the library.
TEST_F(PhotoCatalogueTest, AnUnchangedLibraryIsNotCopiedAgain) {
    // Moves the database's modification time an hour back, so the file no longer looks freshly
    // written.
    const auto settle = [&] {
        std::filesystem::last_write_time(database,
                                         std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    };
    ShotwellLibrary library(database, root() / "scratch");
    int copies = 0;
    library.setCopyHook([&](const std::filesystem::path&, int) { ++copies; });
    settle();
    auto first = library.read();
    ASSERT_TRUE(first);
    auto again = library.read();
    ASSERT_TRUE(again);
    // Unchanged files and an old modification time mean the second read reuses the first: one copy
    // and the same result.
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(again.value(), first.value());

    // The write makes the file freshly written, so both reads copy again, bringing the total to 3.
    execute(database, "UPDATE PhotoTable SET flags = 16");
    for (int read = 0; read < 2; ++read) {
        auto changed = library.read();
        ASSERT_TRUE(changed);
        EXPECT_EQ(changed.value()->album(library.libraryKey() + "-flagged")->pictures.size(), 7u);
    }
    EXPECT_EQ(copies, 3);
    // Once the file is settled, one more copy is made (4) and the read after it reuses that copy.
    settle();
    ASSERT_TRUE(library.read());
    ASSERT_TRUE(library.read());
    EXPECT_EQ(copies, 4);
}

// Albums differ only by name: they share one icon file, drawn once.
TEST_F(PhotoCatalogueTest, AlbumsShareOneIcon) {
    std::set<std::string> icons;
    // Every root's json names the same icon file.
    for (auto& folder : roots(*source)) icons.insert(folder->json()["icon"].get<std::string>());
    ASSERT_EQ(icons.size(), 1u);
    auto icon = rootNamed("Flagged")->icon();
    ASSERT_TRUE(icon);
    auto image = vips::VImage::new_from_file(icon->c_str());
    EXPECT_EQ(image.width(), 64);
    EXPECT_EQ(image.height(), 64);
    // Deleting the icon makes the next request draw it again at the same path.
    std::filesystem::remove(*icon);
    EXPECT_EQ(rootNamed("Flagged")->icon(), icon);
    EXPECT_TRUE(std::filesystem::is_regular_file(*icon));
}

TEST_F(PhotoCatalogueTest, ASchemaTooNewListsNothing) {
    // Schema version 25 is too new to be read.
    execute(database, "UPDATE VersionTable SET schema_version = 25");
    test::LogCapture logs;
    source = PhotoCatalogueSource::create(context, database, nullptr);
    EXPECT_TRUE(roots(*source).empty());
    EXPECT_TRUE(logs.contains("schema 25"));
    // With the catalogue unread, image lookups fail too.
    source->image("VQPhotoKitSourcePrefix+1.0+x-p1-1", [](auto result) { EXPECT_FALSE(result); });
}

TEST_F(PhotoCatalogueTest, ConsentIsAskedOnceAndKept) {
    const std::string key = "VQPhotoCatalogueConsent-" + source->library().libraryKey();
    struct Case {
        int64_t stored;
        std::optional<GeneralError> error;
    };
    // Stored 0 means not determined and 2 means denied, and both answer an error. Stored 3 lets
    // the catalogue be read.
    for (const Case& c : {Case{0, GeneralError::pictureAuthorizationNotDetermined},
                          Case{2, GeneralError::pictureAuthorizationDenied}, Case{3, std::nullopt}}) {
        settings->setInteger(key, c.stored);
        auto fresh = PhotoCatalogueSource::create(context, database, nullptr);
        fresh->rootItems([&](auto result) {
            EXPECT_EQ(static_cast<bool>(result), !c.error) << c.stored;
            if (!result && c.error) {
                EXPECT_EQ(result.error().bridgeError(), *c.error);
            }
        });
        // Without consent nothing of the catalogue is read at all.
        EXPECT_EQ(fresh->catalogue() != nullptr, !c.error) << c.stored;
    }

    // Not asked yet: asked once; no answer leaves it open, an answer is kept.
    settings->setInteger(key, 0);
    // The asker keeps each answer callback, so the test can answer later or not at all.
    std::vector<std::function<void(std::optional<bool>)>> asked;
    auto asker = [&asked](const std::string& name, std::function<void(std::optional<bool>)> answer) {
        EXPECT_EQ(name, "Shotwell");
        asked.push_back(std::move(answer));
    };
    auto fresh = PhotoCatalogueSource::create(context, database, asker);
    fresh->requestConsent();
    ASSERT_EQ(asked.size(), 1u);
    // No answer leaves consent not determined, so the next request asks again.
    asked[0](std::nullopt);
    EXPECT_EQ(fresh->consent(), CatalogueConsent::notDetermined);
    fresh->requestConsent();
    ASSERT_EQ(asked.size(), 2u);
    // Yes is stored as 3 and is seen by a new source too.
    asked[1](true);
    EXPECT_EQ(settings->integerValue(key), 3);
    EXPECT_EQ(PhotoCatalogueSource::create(context, database, asker)->consent(), CatalogueConsent::authorized);
    // Once authorized, no further question is asked.
    fresh->requestConsent();
    EXPECT_EQ(asked.size(), 2u);
    // Resetting the stored value to 0 makes the next request ask again, and an answer of no gives
    // denied.
    settings->setInteger(key, 0);
    fresh->requestConsent();
    asked[2](false);
    EXPECT_EQ(fresh->consent(), CatalogueConsent::denied);

    // File permissions do not stop root, so the unreadable-file check runs only for other users.
    if (::geteuid() != 0) {
        ::chmod(database.c_str(), 0);
        // With the database unreadable, consent is reported as restricted.
        EXPECT_EQ(fresh->consent(), CatalogueConsent::restricted);
        ::chmod(database.c_str(), 0644);
    }
}

// The user changes their mind from the application menu: asked again whatever the last answer, one
// question at a time; a refusal takes back what was read, an allowance brings it again.
TEST_F(PhotoCatalogueTest, ConsentCanBeChangedLater) {
    std::vector<std::function<void(std::optional<bool>)>> asked;
    auto asker = [&asked](const std::string&, std::function<void(std::optional<bool>)> answer) {
        asked.push_back(std::move(answer));
    };
    auto fresh = PhotoCatalogueSource::create(context, database, asker);
    // Consent was stored as 3 in SetUp, so this source starts out authorized.
    ASSERT_EQ(fresh->consent(), CatalogueConsent::authorized);
    EXPECT_FALSE(roots(*fresh).empty());
    ASSERT_TRUE(fresh->catalogue());

    fresh->askAgain();
    fresh->askAgain();
    // askAgain asks whatever the stored answer is, but not while a question is still open.
    ASSERT_EQ(asked.size(), 1u) << "a second question while the first is open";
    asked[0](false);
    EXPECT_EQ(fresh->consent(), CatalogueConsent::denied);
    // A refusal drops the catalogue that was already read, and the roots answer "denied".
    EXPECT_FALSE(fresh->catalogue());
    fresh->rootItems([](auto result) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().bridgeError(), GeneralError::pictureAuthorizationDenied);
    });

    fresh->askAgain();
    ASSERT_EQ(asked.size(), 2u);
    asked[1](true);
    EXPECT_EQ(fresh->consent(), CatalogueConsent::authorized);
    // An allowance reads the catalogue again.
    EXPECT_FALSE(roots(*fresh).empty());
}

TEST_F(PhotoCatalogueTest, ReadingNeverWritesOrLocksTheLibrary) {
    const auto before = test::readBytes(database);
    struct stat status {};
    ::stat(database.c_str(), &status);
    // An exclusive lock held by "Shotwell" for the whole read: a reader that opened the live file
    // would block or fail.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &raw), SQLITE_OK);
    Database writer(raw);
    // In exclusive locking mode, the lock taken by BEGIN EXCLUSIVE is kept after COMMIT until the
    // connection closes, so the file stays locked during the refresh.
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The refresh succeeds while the lock is held, so the library is read from its bytes rather
    // than through a connection to the live file.
    EXPECT_TRUE(source->refresh());
    EXPECT_EQ(source->catalogue()->pictures.size(), 7u);
    writer.reset();
    // After the writer closes, the database bytes are unchanged, and no journal, WAL or
    // shared-memory file is left beside it.
    EXPECT_EQ(test::readBytes(database), before);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        EXPECT_FALSE(std::filesystem::exists(database.string() + suffix)) << suffix;
    }
}

TEST_F(PhotoCatalogueTest, TheCatalogueIsFoundAtShotwellsPlaces) {
    // The candidates come from the data folder and the home folder; the copy made in SetUp must
    // come first.
    const auto candidates = shotwellLibraryCandidates(root() / "home/.local/share", root() / "home");
    ASSERT_EQ(candidates.front(), database);
    EXPECT_TRUE(makePhotoCatalogueSource(context, candidates, nullptr));
    // Folders with no library give no source.
    EXPECT_FALSE(
        makePhotoCatalogueSource(context, shotwellLibraryCandidates(root() / "none", root() / "none"), nullptr));
}

// The catalogue comes first among the library's sources; without consent the chosen folders are
// still listed and the catalogue's error is dropped.
TEST_F(PhotoCatalogueTest, TheLibraryListsTheCatalogueBeforeTheChosenFolders) {
    const std::string key = "VQPhotoCatalogueConsent-" + source->library().libraryKey();
    // 3 is authorized and 2 is denied.
    for (int64_t consent : {int64_t(3), int64_t(2)}) {
        settings->setInteger(key, consent);
        auto library = std::make_shared<ImageLibrary>(
            ImageLibraryContext::create(configuration(true)),
            makePhotoCatalogueSource(context, shotwellLibraryCandidates(root() / "home/.local/share", root()),
                                     nullptr));
        const auto sources = library->platformLibrary().sources();
        // Two sources: the catalogue first, then the chosen folders.
        ASSERT_EQ(sources.size(), 2u);
        EXPECT_EQ(sources[0]->prefix(), identifier::kPhotoKitSourcePrefix);
        // Any identifier with the catalogue's prefix is routed to the catalogue source.
        EXPECT_EQ(library->platformLibrary().source("VQPhotoKitSourcePrefix+x"), sources[0]);
        std::vector<std::string> rootNames;
        library->platformLibrary().rootItems([&](Result<ImageItemsResponse, ImageError> result) {
            ASSERT_TRUE(result);
            for (const auto& item : result.value().items) rootNames.push_back(nameOf(item));
        });
        ASSERT_FALSE(rootNames.empty());
        EXPECT_EQ(rootNames.back(), "Pictures") << consent;
        // With consent, the 8 catalogue roots come before "Pictures", making 9. Without consent
        // only "Pictures" is listed, and no error is reported.
        EXPECT_EQ(rootNames.size(), consent == 3 ? 9u : 1u);
        if (consent == 3) {
            EXPECT_EQ(rootNames.front(), "Beach search");
        }
    }
}

}  // namespace
}  // namespace pp
