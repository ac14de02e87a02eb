/*
 * Tests a storage built from four layers: a protected folder, an unprotected folder, an updated
 * bundle and a shipped application bundle. It serves each path from the first layer that holds it,
 * sends writes to the folder of the asked protection, and answers failures with real statuses plus
 * a storage error header. A fixture builds the layers under a fresh temporary directory for each
 * test and joins them in that order. Tests then write either straight into one layer or through
 * the combined storage, and read back with responseForContent, locate and the existence checks.
 * Further tests cover a folder made after its storage, symbolic links, the controller and handler
 * path, and building the layers from a bundle on disk.
 */
#include "core/storage/MultiLevelFileStorage.h"

#include "StorageTestSupport.h"
#include "base/Bundle.h"
#include "base/FileRead.h"
#include "base/Paths.h"
#include "core/common/LocalURL.h"
#include "core/server/ResponseHandler.h"
#include "core/storage/LocalStorageController.h"
#include "core/storage/StorageEnvironment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace pp {
namespace {

using test::LogCapture;
using test::TemporaryDirectory;

// The four layers over real directories and databases.
class LayeredStorageTest : public ::testing::Test {
protected:
    // SetUp runs before every test, so each test starts from its own folders and databases and no
    // write leaks between tests.
    void SetUp() override {
        protectedStorage =
            std::make_shared<FileSystemStorage>(directory.path() / ".protectedFileStorage", Protection::isProtected);
        unprotectedStorage =
            std::make_shared<FileSystemStorage>(directory.path() / "unprotectedFileStorage", Protection::unprotected);
        // Both folder roots are made up front; the removal test later relies on the protected root
        // still being a directory after its whole tree is removed.
        std::filesystem::create_directories(protectedStorage->baseURL());
        std::filesystem::create_directories(unprotectedStorage->baseURL());
        updatedBundle = test::makeUpdatedBundle(directory.path() / "Update Storage");
        // The shipped files include index.json files for the directory tests and a name with a
        // blank for the odd-path test.
        applicationBundle =
            test::makeApplicationBundle(directory.path() / "bundle", {{"index.html", "shipped index"},
                                                                      {"js/app.js", "shipped app"},
                                                                      {"books/index.json", "{\"shipped\":true}"},
                                                                      {"shop/index.json", "{\"shop\":1}"},
                                                                      {"css/a b.css", "spaced"}});
        // A fatal failure inside SetUp makes gtest skip the test body, so no test runs against a
        // half-built storage.
        ASSERT_TRUE(updatedBundle && applicationBundle);
        // The order given here is the lookup order, protected folder first and shipped bundle
        // last; the shadowing tests depend on it.
        storage = std::make_unique<MultiLevelFileStorage>(
            StorageLayers{protectedStorage, unprotectedStorage, updatedBundle, applicationBundle});
    }

    // Declared first, so it is destroyed last, after the storages whose folders and databases live
    // inside it.
    TemporaryDirectory directory;
    std::shared_ptr<FileSystemStorage> protectedStorage;
    std::shared_ptr<FileSystemStorage> unprotectedStorage;
    // The layers are kept as shared pointers so a test can write straight into one layer and see
    // the effect through the combined storage.
    std::shared_ptr<UpdatedBundleStorage> updatedBundle;
    std::shared_ptr<ApplicationBundleStorage> applicationBundle;
    std::unique_ptr<MultiLevelFileStorage> storage;
};

// Each step puts the same path into a higher layer and expects it to shadow the lower ones:
// shipped, then updated bundle, then unprotected folder, then protected folder.
TEST_F(LayeredStorageTest, LookupOrderAndShadowing) {
    EXPECT_EQ(storage->responseForContent("/js/app.js").body, "shipped app");

    // The write goes into the updated bundle directly, not through the combined storage, so lookup
    // must reach layers it never wrote to itself.
    ASSERT_TRUE(updatedBundle->createFile(std::string_view("updated app"), "js/app.js", Protection::isProtected).ok());
    EXPECT_EQ(storage->responseForContent("/js/app.js").body, "updated app");

    // "/js/app.js" and "js/app.js" name the same item. Folder layers answer with a file path
    // rather than a body, so the test checks which folder that path points into.
    ASSERT_TRUE(storage->createFile(std::string_view("page app"), "/js/app.js", Protection::unprotected).ok());
    auto served = storage->responseForContent("/js/app.js");
    ASSERT_TRUE(served.file.has_value());
    EXPECT_EQ(*served.file, unprotectedStorage->baseURL() / "js/app.js");

    ASSERT_TRUE(storage->createFile(std::string_view("protected app"), "js/app.js", Protection::isProtected).ok());
    served = storage->responseForContent("/js/app.js");
    ASSERT_TRUE(served.file.has_value());
    EXPECT_EQ(*served.file, protectedStorage->baseURL() / "js/app.js");
    EXPECT_EQ(readFile(*served.file), "protected app");

    // index.html exists only in the shipped bundle, so locateItem names the last layer and a key
    // URL rather than a file URL.
    auto located = storage->locateItem("index.html");
    ASSERT_TRUE(located.ok());
    EXPECT_EQ(located.value().storage, applicationBundle);
    EXPECT_EQ(located.value().url, StorageURL::forKey("index.html"));
}

// The file-system layers are looked up below a descriptor of their folder kept from the first
// lookup; a file that appears afterwards, written by another storage over the same folders (as the
// page's file object and the "_data" route each have theirs) or from outside, is served at once.
TEST_F(LayeredStorageTest, FilesAppearingInAFolderLayerAreServedAtOnce) {
    // This lookup comes before any write, so every later answer must come from files made after
    // it.
    EXPECT_EQ(storage->responseForContent("/js/app.js").body, "shipped app");
    // A second combined storage with its own folder objects over the same folders; only the
    // folders on disk and the two bundle layers are shared with `storage`.
    MultiLevelFileStorage writer(
        StorageLayers{std::make_shared<FileSystemStorage>(protectedStorage->baseURL(), Protection::isProtected),
                      std::make_shared<FileSystemStorage>(unprotectedStorage->baseURL(), Protection::unprotected),
                      updatedBundle, applicationBundle});

    ASSERT_TRUE(writer.createFile(std::string_view("page app"), "js/app.js", Protection::unprotected).ok());
    EXPECT_EQ(readFile(*storage->responseForContent("/js/app.js").file), "page app");
    // Writing into the protected folder from outside makes it shadow the unprotected copy the
    // writer just made.
    test::writeTextFile(protectedStorage->baseURL() / "js/app.js", "outside app");
    EXPECT_EQ(readFile(*storage->responseForContent("/js/app.js").file), "outside app");
    // An empty "shop" directory in the protected folder hides the shipped shop/index.json, because
    // a directory answers only with its own index.
    ASSERT_TRUE(writer.createDirectory("shop", Protection::isProtected).ok());
    EXPECT_EQ(storage->responseForContent("/shop").status, 404);

    // Removing a storage's whole tree empties its folder and keeps it, so later files are seen.
    ASSERT_TRUE(writer.removeItem("/").ok());
    EXPECT_TRUE(std::filesystem::is_directory(protectedStorage->baseURL()));
    EXPECT_TRUE(std::filesystem::is_empty(protectedStorage->baseURL()));
    // With both folders emptied the shipped copy shows through again, since the updated bundle
    // holds no js/app.js in this test.
    EXPECT_EQ(storage->responseForContent("/js/app.js").body, "shipped app");
    ASSERT_TRUE(writer.createFile(std::string_view("again"), "js/app.js", Protection::isProtected).ok());
    EXPECT_EQ(readFile(*storage->responseForContent("/js/app.js").file), "again");
}

// A folder made after its storage is found once it exists.
TEST(FolderLayer, FolderMadeAfterTheStorageIsFound) {
    TemporaryDirectory directory;
    FileSystemStorage storage(directory.path() / "later", Protection::unprotected);
    // Before the folder exists, lookup answers nothing rather than failing.
    EXPECT_FALSE(storage.locate("a.txt").has_value());
    test::writeTextFile(directory.path() / "later/a.txt", "a");
    // "/./a.txt" is normalised to the same file, and the located URL is the plain file path under
    // the folder.
    const auto located = storage.locate("/./a.txt");
    ASSERT_TRUE(located.has_value());
    EXPECT_EQ(located->url, StorageURL::forFile(directory.path() / "later/a.txt"));
    EXPECT_FALSE(located->isDirectory);
    EXPECT_TRUE(storage.locate("/").value().isDirectory);
    // A path climbing out with ".." is refused even though by name it leads back into the same
    // folder.
    EXPECT_FALSE(storage.locate("../later/a.txt").has_value());
}

TEST_F(LayeredStorageTest, WritesGoToTheStorageOfTheirKind) {
    ASSERT_TRUE(storage->createFile(std::string_view("p"), "notes/p.txt", Protection::isProtected).ok());
    ASSERT_TRUE(storage->createFile(std::string_view("u"), "notes/u.txt", Protection::unprotected).ok());
    ASSERT_TRUE(storage->createDirectory("made", Protection::unprotected).ok());
    // The protected write lands only in the protected folder; the combined storage never writes
    // into the updated bundle.
    EXPECT_TRUE(protectedStorage->fileExists("notes/p.txt"));
    EXPECT_FALSE(unprotectedStorage->fileExists("notes/p.txt"));
    EXPECT_TRUE(unprotectedStorage->fileExists("notes/u.txt"));
    EXPECT_TRUE(unprotectedStorage->directoryExists("made"));
    EXPECT_FALSE(updatedBundle->fileExists("notes/p.txt"));

    // Removal walks the writable storages only; the shipped file stays and nothing fails.
    ASSERT_TRUE(storage->removeItem("index.html").ok());
    EXPECT_TRUE(applicationBundle->fileExists("index.html"));
    ASSERT_TRUE(storage->removeItem("notes/p.txt").ok());
    EXPECT_FALSE(protectedStorage->fileExists("notes/p.txt"));
}

TEST_F(LayeredStorageTest, DirectoriesAnswerTheirOwnIndex) {
    // A directory path is answered with its index.json, with or without a trailing slash.
    EXPECT_EQ(storage->responseForContent("/shop").body, "{\"shop\":1}");
    EXPECT_EQ(storage->responseForContent("/shop/").body, "{\"shop\":1}");

    // The updated bundle has books/ but no books/index.json: the shipped index is not used.
    ASSERT_TRUE(updatedBundle->createDirectory("books", Protection::isProtected).ok());
    const ServerResponse response = storage->responseForContent("/books");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "Not Found");
    EXPECT_EQ(response.headers.find(kStorageErrorHeader), "100");
}

TEST_F(LayeredStorageTest, FailuresAnswerRealStatusesWithTheStorageError) {
    struct Case {
        std::string path;
        int status;
        std::string storageError;
    };
    // Both ".." paths answer 400, even "/js/../index.html", which would resolve inside the
    // storage. An empty path answers 404 like a missing file. Every failure logs the asked path
    // whatever its status.
    const Case cases[] = {
        {"/missing.js", 404, "100"},      {"/../secret", 400, "11"}, {"/js/../index.html", 400, "11"}, {"", 404, "100"},
        {"/none dir/x y.js", 404, "100"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.path);
        // A fresh capture for each case, so each check sees only the log lines of that request.
        LogCapture log;
        const ServerResponse response = storage->responseForContent(testCase.path);
        EXPECT_EQ(response.status, testCase.status);
        EXPECT_EQ(response.body, "Not Found");
        EXPECT_EQ(response.headers.find(kStorageErrorHeader), testCase.storageError);
        EXPECT_TRUE(log.contains("E | Could not find file at " + testCase.path));
    }
    // ".." is refused for writes too, before any storage is asked.
    auto written = storage->createFile(std::string_view("x"), "../x.txt", Protection::unprotected);
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().is(FileStorageError::inputInvalid));
    // Nothing was written outside the storages.
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "x.txt"));
}

TEST_F(LayeredStorageTest, OddPathsAreServed) {
    // The server hands the decoded path; a stored name with a blank is found under it.
    EXPECT_EQ(storage->responseForContent("/css/a b.css").body, "spaced");
    // The blank and its percent form both reach the same shipped file.
    EXPECT_EQ(storage->responseForContent("/css/a%20b.css").body, "spaced");
    // A lone "/" is the protected storage's root directory, which has no index.json.
    EXPECT_EQ(storage->responseForContent("/").status, 404);
}

// Serving asks each layer one combined question; its answers must be those of the two questions
// the other callers ask, on every kind of item.
TEST_F(LayeredStorageTest, LocatingAnswersAsTheItemQuestionsDo) {
    const auto page = unprotectedStorage->baseURL() / "page";
    test::writeTextFile(page / "a.txt", "a");
    std::filesystem::create_directories(page / "sub");
    // Items of every kind: a regular file, a directory, a link to a directory, a dangling link and
    // a named pipe, plus bundle rows for a file and an empty directory.
    std::filesystem::create_directory_symlink("sub", page / "link");
    std::filesystem::create_symlink("nowhere", page / "dangling");
    ASSERT_EQ(::mkfifo((page / "pipe").c_str(), 0644), 0);
    ASSERT_TRUE(updatedBundle->createFile(std::string_view("updated"), "js/updated.js", Protection::isProtected).ok());
    ASSERT_TRUE(updatedBundle->createDirectory("empty", Protection::isProtected).ok());
    // The row goes straight into the bundle's table, so a file entry whose data is NULL exists.
    updatedBundle->queue().inDatabase([](Database& database) {
        ASSERT_TRUE(
            database.execute("INSERT INTO tbl_file (path, parent_dir, data) VALUES ('null.js', '.', NULL)").ok());
    });

    const std::shared_ptr<FileStorageProtocol> layers[] = {protectedStorage, unprotectedStorage, updatedBundle,
                                                           applicationBundle};
    const char* paths[] = {"page/a.txt", "/page/sub/", "page/link",  "page/dangling", "page/pipe",   "page/../page",
                           "missing",    "",           "/",          "js/updated.js", "empty",       "null.js",
                           "js",         "/js/",       "index.html", "css/a%20b.css", "css/a b.css", "books"};
    // Every layer is asked every path, including those only another layer holds. locate must agree
    // with urlForItem on existence and URL, and with directoryExists on kind.
    for (const auto& layer : layers) {
        for (const char* path : paths) {
            SCOPED_TRACE(path);
            const auto located = layer->locate(path);
            const auto url = layer->urlForItem(path);
            ASSERT_EQ(located.has_value(), url.has_value());
            if (!located) continue;
            EXPECT_EQ(located->url, *url);
            EXPECT_EQ(located->isDirectory, layer->directoryExists(path));
        }
    }
    // Only regular files are answered; a named pipe neither blocks nor answers.
    EXPECT_EQ(storage->responseForContent("page/a.txt").status, 200);
    // The pipe and the dangling link may be located by the layer questions, but serving answers
    // them with 404.
    EXPECT_EQ(storage->responseForContent("page/pipe").status, 404);
    EXPECT_EQ(storage->responseForContent("page/dangling").status, 404);
}

// A symbolic link in the page's storage may lead within it, never out of it.
TEST_F(LayeredStorageTest, LinksLeadingOutOfTheStorageAreNotServed) {
    TemporaryDirectory outside;
    test::writeTextFile(outside.path() / "secret.txt", "SECRET");
    const auto page = unprotectedStorage->baseURL() / "page";
    test::writeTextFile(page / "a.txt", "a");
    std::filesystem::create_symlink(outside.path() / "secret.txt", page / "out.txt");
    std::filesystem::create_directory_symlink(outside.path(), page / "out");
    // The relative link climbs past the filesystem root, so it resolves to an absolute system
    // file.
    std::filesystem::create_symlink("../../../../../../../../../../../../etc/passwd", page / "relative.txt");
    std::filesystem::create_symlink("a.txt", page / "in.txt");

    test::LogCapture log;
    // Three ways out: a link to an outside file, a link to an outside directory crossed in the
    // middle of the path, and the climbing relative link. Each must answer 404 with neither an
    // opened file nor a file path.
    for (const char* path : {"page/out.txt", "page/out/secret.txt", "page/relative.txt"}) {
        SCOPED_TRACE(path);
        const ServerResponse response = storage->responseForContent(path);
        EXPECT_EQ(response.status, 404);
        EXPECT_FALSE(response.openedFile || response.file);
    }
    EXPECT_TRUE(log.contains("W | Refused a file that leads out of its storage: "));
    // A link to a file in the same folder is served, and its body is read through the opened file
    // handle.
    const ServerResponse inside = storage->responseForContent("page/in.txt");
    EXPECT_EQ(inside.status, 200);
    ASSERT_TRUE(inside.openedFile);
    EXPECT_EQ(readAll(inside.openedFile->get()), "a");
}

TEST_F(LayeredStorageTest, ControllerAnswersThroughTheHandler) {
    // The controller takes over the fixture's storage; `storage` is empty after this move and is
    // not used again.
    auto controller = std::make_shared<LocalStorageController>(std::move(storage));
    const ServerResponse direct = controller->respond("/index.html");
    EXPECT_EQ(direct.status, 200);
    EXPECT_EQ(direct.body, "shipped index");
    EXPECT_EQ(direct.contentType, "text/html");

    std::optional<ServerResponse> answered;
    // The callback stores whatever response the handler delivers, so the test can inspect it after
    // the call.
    auto handler = std::make_shared<ResponseHandler>(
        [&](std::optional<ServerResponse> response) { answered = std::move(response); });
    // A header set on the handler before responding must survive into the 404 answer.
    handler->appendHeader("Set-Cookie", "a=b");
    controller->fileStorage().respondWithContent("/nothing", *handler, HttpHeaders());
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->status, 404);
    EXPECT_EQ(answered->headers.find("Set-Cookie"), "a=b");
    EXPECT_EQ(answered->headers.find(kStorageErrorHeader), "100");
    // Without debugging no other origin is granted access.
    EXPECT_FALSE(answered->headers.contains("Access-Control-Allow-Origin"));

    // dataURL builds its address from the globally set local server port.
    setLocalServerPort(45678);
    EXPECT_EQ(LocalStorageController::dataURL(), "http://127.0.0.1:45678/_data");
    // The path part is percent-encoded: the blank in "My Font.ttf" becomes %20.
    EXPECT_EQ(LocalStorageController::dataURL("/fonts/My Font.ttf"),
              "http://127.0.0.1:45678/_data/fonts/My%20Font.ttf");
}

TEST(StorageEnvironment, BuildsTheLayersFromABundle) {
    TemporaryDirectory directory;
    const auto bundleRoot = directory.path() / "bundle";
    std::filesystem::create_directories(bundleRoot / "sync/bundleStorage");
    AppPaths paths("org.example.storage-test");
    setTestMode(true);

    // Without the database, then without the schema script: a message for the person.
    auto missingDatabase = StorageLocations::forApplication(Bundle(bundleRoot), paths);
    ASSERT_FALSE(missingDatabase.ok());
    EXPECT_NE(missingDatabase.error().find("bundle.db is missing"), std::string::npos);
    ASSERT_TRUE(test::makeApplicationBundle(directory.path() / "made", {{"index.html", "hello"}}));
    // The database is copied from a bundle made by the test helper, so it has the table layout the
    // layers expect.
    std::filesystem::copy_file(directory.path() / "made/bundle.db", bundleRoot / "sync/bundleStorage/bundle.db");
    auto missingSchema = StorageLocations::forApplication(Bundle(bundleRoot), paths);
    ASSERT_FALSE(missingSchema.ok());
    EXPECT_NE(missingSchema.error().find("version1.sql is missing"), std::string::npos);

    std::filesystem::copy_file(test::schemaScript(), bundleRoot / "version1.sql");
    auto locations = StorageLocations::forApplication(Bundle(bundleRoot), paths);
    // On failure the error message is printed with the assertion.
    ASSERT_TRUE(locations.ok()) << locations.error();
    auto environment = StorageEnvironment::open(locations.value());
    ASSERT_TRUE(environment.ok()) << environment.error();
    // create builds the layers from the opened environment in the order checked below.
    auto layered = MultiLevelFileStorage::create(*environment.value());
    ASSERT_TRUE(layered.ok());
    // The application's layers, first asked first: what the page wrote (protected, then not),
    // what updates installed, what shipped.
    const auto& layers = layered.value()->storageProviders();
    ASSERT_EQ(layers.size(), 4u);
    // The first two layers are the page's writable folders, protected before unprotected; the
    // bundle layers are the environment's own objects, not copies.
    EXPECT_TRUE(layers[0]->isProtected() && layers[0]->canModifyFiles());
    EXPECT_TRUE(!layers[1]->isProtected() && layers[1]->canModifyFiles());
    EXPECT_EQ(layers[2], environment.value()->updatedBundle());
    EXPECT_EQ(layers[3], environment.value()->applicationBundle());
    EXPECT_EQ(layered.value()->responseForContent("/index.html").body, "hello");
    // Opening the environment creates the protected folder under the file storage root and
    // update.db in the update directory.
    EXPECT_TRUE(std::filesystem::is_directory(locations.value().fileStorageRoot / ".protectedFileStorage"));
    EXPECT_TRUE(std::filesystem::is_regular_file(locations.value().updateDirectory / "update.db"));
    // The locations come from AppPaths rather than the temporary directory, so the test removes
    // them itself.
    std::filesystem::remove_all(locations.value().fileStorageRoot.parent_path());
    setTestMode(false);
}

}  // namespace
}  // namespace pp
