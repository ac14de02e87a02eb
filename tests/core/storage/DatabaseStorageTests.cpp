/*
 * Tests DatabaseStorage through UpdatedBundleStorage, a writable database built by
 * test::makeUpdatedBundle in a temporary directory, and ApplicationBundleStorage, a read-only
 * bundle opened from a file. Most tests write through the public storage API and then inspect
 * tbl_file with SQL run on the storage's DatabaseQueue, checking both the stored row layout and
 * what callers read back. Compression is tested both ways, against zlib, gzip and raw deflate
 * streams made by Python, and failure tests check logged text through LogCapture as well as error
 * codes.
 */
#include "core/storage/DatabaseStorage.h"

#include "StorageTestSupport.h"
#include "base/Bundle.h"
#include "core/storage/Compression.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pp {
namespace {

using test::LogCapture;
using test::TemporaryDirectory;
using ::testing::UnorderedElementsAre;

// One tbl_file row as read back raw; the -1 defaults show a column that was never filled.
struct RawRow {
    std::string parent;
    int64_t compressed = -1;
    int64_t size = -1;
    std::optional<std::string> data;
};

// Looks up a row by its stored key, which has no leading slash, and returns nothing when no row
// matches. An ASSERT inside the lambda only returns from the lambda, so a failed prepare or bind
// leaves row empty instead of ending the test.
std::optional<RawRow> rawRow(DatabaseStorage& storage, const std::string& path) {
    std::optional<RawRow> row;
    storage.queue().inDatabase([&](Database& database) {
        auto statement = database.prepare("SELECT parent_dir, compressed, size, data FROM tbl_file WHERE path = ?");
        ASSERT_TRUE(statement.ok());
        ASSERT_EQ(statement.value().bind(1, path), SQLITE_OK);
        if (statement.value().step() != SQLITE_ROW) return;
        // Columns are read by position in the order of the SELECT: parent_dir, compressed, size,
        // data.
        row = RawRow{*statement.value().text(0), statement.value().integer(1), statement.value().integer(2),
                     statement.value().blob(3)};
    });
    return row;
}

// Returns the first column of the first row, or -1 when the query gives no row.
int64_t count(DatabaseStorage& storage, const std::string& sql) {
    int64_t value = -1;
    storage.queue().inDatabase([&](Database& database) {
        auto statement = database.prepare(sql);
        ASSERT_TRUE(statement.ok());
        if (statement.value().step() == SQLITE_ROW) value = statement.value().integer(0);
    });
    return value;
}

// Reads two hex digits per byte and ignores a trailing odd digit, so "abc" gives the single byte
// 0xab.
std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// directory is declared first because storage is built from its path in the member initializer.
class DatabaseStorageTest : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    std::shared_ptr<UpdatedBundleStorage> storage = test::makeUpdatedBundle(directory.path());
};

TEST_F(DatabaseStorageTest, RowsAsStored) {
    // Three hundred repeated digits compress well, so the stored blob must come out shorter than
    // the JSON.
    const std::string json = R"({"items":[)" + std::string(300, '7') + "]}";
    ASSERT_TRUE(storage->createFile(std::string_view(json), "/data/list.json", Protection::isProtected).ok());
    auto row = rawRow(*storage, "data/list.json");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->parent, "data");
    EXPECT_EQ(row->compressed, 1);
    ASSERT_TRUE(row->data.has_value());
    // size records the stored, compressed length rather than the original length.
    EXPECT_EQ(row->size, static_cast<int64_t>(row->data->size()));
    EXPECT_LT(row->data->size(), json.size());
    EXPECT_EQ(storage->contents(StorageURL::forKey("data/list.json")).value(), json);

    ASSERT_TRUE(storage->createFile(std::string_view("<html>"), "/index.html", Protection::isProtected).ok());
    row = rawRow(*storage, "index.html");
    ASSERT_TRUE(row.has_value());
    // A top-level file gets . as its parent, while data/list.json above got data.
    EXPECT_EQ(row->parent, ".");
    // The HTML file is stored uncompressed, its data column holding the input bytes.
    EXPECT_EQ(row->compressed, 0);
    EXPECT_EQ(row->data, "<html>");

    // Empty content stores nothing and succeeds.
    ASSERT_TRUE(storage->createFile(std::string_view(""), "empty.js", Protection::isProtected).ok());
    EXPECT_FALSE(rawRow(*storage, "empty.js").has_value());

    // a/b/ and /a/b are one row.
    ASSERT_TRUE(storage->createFile(std::string_view("1"), "a/b/", Protection::isProtected).ok());
    ASSERT_TRUE(storage->createFile(std::string_view("2"), "/a/b", Protection::isProtected).ok());
    // Leading and trailing slashes are stripped to form the key, so the second write replaces the
    // first row instead of adding one.
    EXPECT_EQ(count(*storage, "SELECT count(*) FROM tbl_file WHERE path = 'a/b'"), 1);
    EXPECT_EQ(storage->contents(StorageURL::forKey("a/b")).value(), "2");

    // A path without a key is refused instead of landing on the empty key.
    auto keyless = storage->createFile(std::string_view("x"), "/", Protection::isProtected);
    ASSERT_FALSE(keyless.ok());
    EXPECT_TRUE(keyless.error().is(FileStorageError::inputInvalid));
    EXPECT_EQ(count(*storage, "SELECT count(*) FROM tbl_file WHERE path = ''"), 0);
}

TEST_F(DatabaseStorageTest, ItemsFilesAndDirectories) {
    ASSERT_TRUE(storage->createDirectory("books", Protection::isProtected).ok());
    ASSERT_TRUE(storage->urlForItem("/books/").has_value());
    // urlForItem normalises /books/ to the key books, and a directory is an item but not a file.
    EXPECT_EQ(storage->urlForItem("/books/")->key, "books");
    EXPECT_TRUE(storage->directoryExists("books"));
    EXPECT_FALSE(storage->fileExists("books"));

    // A row whose data is NULL is no file; the directory table then decides.
    storage->queue().inDatabase([](Database& database) {
        // Values go in column order: path, parent_dir, compressed, size, data, as in rawRow's
        // query.
        ASSERT_TRUE(database.execute("INSERT INTO tbl_file VALUES ('books', '.', 0, 0, NULL)").ok());
        ASSERT_TRUE(database.execute("INSERT INTO tbl_file VALUES ('ghost.js', '.', 0, 0, NULL)").ok());
    });
    EXPECT_FALSE(storage->fileExists("books"));
    // books still exists through its directory row, while ghost.js has only the NULL-data row and
    // so is no item at all; removing it therefore reports fileNotFound.
    EXPECT_TRUE(storage->itemExists("books"));
    EXPECT_FALSE(storage->itemExists("ghost.js"));
    auto removed = storage->removeItem("ghost.js");
    ASSERT_FALSE(removed.ok());
    EXPECT_TRUE(removed.error().is(FileStorageError::fileNotFound));

    ASSERT_TRUE(storage->createFile(std::string_view("x"), "old.js", Protection::isProtected).ok());
    // removeItem accepts the leading-slash form of the key.
    ASSERT_TRUE(storage->removeItem("/old.js").ok());
    EXPECT_FALSE(storage->fileExists("old.js"));
}

TEST_F(DatabaseStorageTest, ListingsAnswerChildNamesOnly) {
    // Siblings that share the name as a prefix ("d1", "d10"...), other cases and LIKE wildcards
    // must not leak into a listing, nor the directory itself or deeper levels.
    for (const char* directory : {"d1", "d1/a", "d1/b", "d1/b/deep", "d10", "d11", "d19", "D1", "D1/x", "d1_", "d1x/y",
                                  "a_c", "abc", "a_c/inner", "abc/outer", "e/f/g"}) {
        // Deep paths such as d1/b/deep and e/f/g are created without their parents existing first.
        ASSERT_TRUE(storage->createDirectory(directory, Protection::isProtected).ok());
    }
    for (const char* file : {"d1/one.json", "d1/two.js", "d1/b/three.png", "d10/ten.js", "top.html"}) {
        ASSERT_TRUE(storage->createFile(std::string_view("x"), file, Protection::isProtected).ok());
    }

    struct Case {
        const char* path;
        std::vector<std::string> directories;
        std::vector<std::string> files;
    };
    // Expected direct children per queried path: d1 must exclude d10, d11, d19, d1_ and d1x
    // entries as well as b/deep, D1 shows the match is case-sensitive, and a_c must not pick up
    // abc's children although _ matches any single character in LIKE.
    const std::vector<Case> cases = {
        {"d1", {"a", "b"}, {"one.json", "two.js"}},
        // The same directory however the caller writes it.
        {"/d1", {"a", "b"}, {"one.json", "two.js"}},
        {"d1/", {"a", "b"}, {"one.json", "two.js"}},
        {"d1/b", {"deep"}, {"three.png"}},
        {"D1", {"x"}, {}},
        {"a_c", {"inner"}, {}},
        {"d10", {}, {"ten.js"}},
        // A directory known only through a deeper row still shows as a child.
        {"e", {}, {}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_THAT(storage->directoryNames(c.path), ::testing::UnorderedElementsAreArray(c.directories));
        EXPECT_THAT(storage->fileNames(c.path), ::testing::UnorderedElementsAreArray(c.files));
    }
    // "e" has no row of its own but "e/f/g" lives below it: "f" is its child once "e" exists.
    ASSERT_TRUE(storage->createDirectory("e", Protection::isProtected).ok());
    // Once e has its own row, f is reported even though the only row below it is e/f/g.
    EXPECT_THAT(storage->directoryNames("e"), UnorderedElementsAre("f"));
}

TEST_F(DatabaseStorageTest, PreparingTwiceChangesNothing) {
    ASSERT_TRUE(storage->createFile(std::string_view("keep"), "keep.js", Protection::isProtected).ok());
    // Running the schema script on an already prepared database must not add a second metadata
    // row, change the version from 1 or touch stored files.
    ASSERT_TRUE(DatabaseStorage::prepareDatabase(storage->queue(), test::schemaScript()).ok());
    EXPECT_EQ(count(*storage, "SELECT count(*) FROM metadata"), 1);
    EXPECT_EQ(count(*storage, "SELECT version FROM metadata"), 1);
    EXPECT_EQ(storage->contents(StorageURL::forKey("keep.js")).value(), "keep");

    // Reopening the same file prepares nothing either.
    auto reopened = test::makeUpdatedBundle(directory.path());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(count(*reopened, "SELECT count(*) FROM metadata"), 1);
}

TEST_F(DatabaseStorageTest, LargeRowsReadWhole) {
    // Above 1 MiB a row is read incrementally; both sides of the limit must give the stored bytes.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) % 251);
    // Exactly 1 MiB is not above the limit, so this row takes the whole-row path.
    const std::string atLimit(1024 * 1024, 'q');
    ASSERT_TRUE(storage->createFile(std::string_view(large), "big/large.bin", Protection::isProtected).ok());
    ASSERT_TRUE(storage->createFile(std::string_view(atLimit), "big/limit.bin", Protection::isProtected).ok());
    // The same bytes under a .json name go through the compressed path, so the large read also
    // covers a compressed row.
    ASSERT_TRUE(storage->createFile(std::string_view(large), "big/large.json", Protection::isProtected).ok());
    EXPECT_EQ(storage->contents(StorageURL::forKey("big/large.bin")).value(), large);
    EXPECT_EQ(storage->contents(StorageURL::forKey("big/limit.bin")).value(), atLimit);
    EXPECT_EQ(storage->contents(StorageURL::forKey("big/large.json")).value(), large);
    // response must carry the full body, not just a first chunk.
    EXPECT_EQ(storage->response(StorageURL::forKey("big/large.bin")).body.size(), large.size());
}

TEST_F(DatabaseStorageTest, Responses) {
    ASSERT_TRUE(storage->createFile(std::string_view("console.log(1)"), "js/app.js", Protection::isProtected).ok());
    const ServerResponse found = storage->response(*storage->urlForItem("js/app.js"));
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(found.body, "console.log(1)");
    // For a .js key the content type is application/javascript.
    EXPECT_EQ(found.contentType, "application/javascript");
    // A missing key gives a 404 response with a fixed text body rather than an error result.
    const ServerResponse missing = storage->response(StorageURL::forKey("js/none.js"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "File not found");
}

TEST_F(DatabaseStorageTest, CompressedRowsUseTheZlibContainer) {
    const std::string json = R"({"pinned":[1,2,3],"text":"zlib level 5"})";
    ASSERT_TRUE(storage->createFile(std::string_view(json), "pinned.json", Protection::isProtected).ok());
    auto row = rawRow(*storage, "pinned.json");
    ASSERT_TRUE(row && row->data && row->data->size() > 2);
    // RFC 1950 header: deflate with a 32 KiB window (0x78), and the level-5 marker (0x5e).
    EXPECT_EQ(static_cast<unsigned char>((*row->data)[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>((*row->data)[1]), 0x5e);

    // Bytes made by Python's zlib (zlib.compress(level 5), a raw deflate stream with wbits -15 and a
    // gzip stream with wbits 31) of the same text: all three read back.
    const std::string made[] = {
        "785eab562ac8cccb4b4d51b28a36d431d2318ed5512a49ad2851b252aacac94c52c8492d4bcd513055aa050001420c8c",
        "ab562ac8cccb4b4d51b28a36d431d2318ed5512a49ad2851b252aacac94c52c8492d4bcd513055aa0500",
        "1f8b0800000000000003ab562ac8cccb4b4d51b28a36d431d2318ed5512a49ad2851b252aacac94c52c8492d4bcd513055aa05000267"
        "929228000000",
    };
    for (const auto& hex : made) {
        SCOPED_TRACE(hex);
        // Each stream must decompress to the same JSON, so decompress accepts zlib, raw deflate
        // and gzip alike.
        EXPECT_EQ(compression::decompress(fromHex(hex)), json);
    }
    // detectContainer must name each of the three containers correctly.
    EXPECT_EQ(compression::detectContainer(fromHex(made[0])), compression::Container::zlib);
    EXPECT_EQ(compression::detectContainer(fromHex(made[1])), compression::Container::rawDeflate);
    EXPECT_EQ(compression::detectContainer(fromHex(made[2])), compression::Container::gzip);
    // A truncated stream is no stream.
    EXPECT_FALSE(compression::decompress(fromHex(made[0]).substr(0, 20)).has_value());
}

TEST_F(DatabaseStorageTest, RowsInterchangeWithPythonZlib) {
    if (!test::havePython()) GTEST_SKIP() << "python3 with sqlite3 and zlib is not available";
    const std::string json = R"({"written":"by the container","n":[4,5,6]})";
    ASSERT_TRUE(storage->createFile(std::string_view(json), "ours.json", Protection::isProtected).ok());

    // Python decompresses our row with plain zlib.decompress, so the container is zlib.
    const auto script = directory.path() / "check.py";
    test::writeTextFile(script,
                        "import sqlite3, sys, zlib\n"
                        "db = sqlite3.connect(sys.argv[1])\n"
                        "data, = db.execute(\"SELECT data FROM tbl_file WHERE path = 'ours.json'\").fetchone()\n"
                        "sys.exit(0 if zlib.decompress(data) == sys.argv[2].encode() else 1)\n");
    // The script exits 0 only if the stored blob zlib-decompresses to the exact JSON given as its
    // second argument; the JSON has no single quotes, so the shell quoting holds.
    EXPECT_EQ(test::runCommand("python3 '" + script.string() + "' '" + storage->dbURL().string() + "' '" + json + "'"),
              0);

    // A shipped database written by Python: zlib, gzip and raw deflate rows, and a stored one.
    const auto shipped = directory.path() / "python-bundle.db";
    const auto maker = directory.path() / "make.py";
    // The script builds the database from the same schema script, inserts one metadata row, and
    // writes four rows: three compressed with wbits 15, 31 and -15, and one stored as is with
    // compressed 0.
    test::writeTextFile(maker,
                        "import sqlite3, sys, zlib\n"
                        "db = sqlite3.connect(sys.argv[1])\n"
                        "db.executescript(open(sys.argv[2]).read())\n"
                        "db.execute('INSERT INTO metadata VALUES (1)')\n"
                        "text = b'{\"from\":\"python\",\"values\":[1,2,3,4,5,6,7,8,9,10]}'\n"
                        "def deflate(wbits):\n"
                        "    c = zlib.compressobj(5, zlib.DEFLATED, wbits)\n"
                        "    return c.compress(text) + c.flush()\n"
                        "rows = [('z.json', deflate(15), 1), ('g.json', deflate(31), 1), ('r.json', deflate(-15), 1),\n"
                        "        ('plain.json', text, 0)]\n"
                        "for path, data, compressed in rows:\n"
                        "    db.execute('REPLACE INTO tbl_file (path, parent_dir, compressed, size, data) VALUES (?, "
                        "?, ?, ?, ?)', (path, '.', compressed, len(data), data))\n"
                        "db.commit()\n");
    ASSERT_EQ(test::runCommand("python3 '" + maker.string() + "' '" + shipped.string() + "' '" +
                               test::schemaScript().string() + "'"),
              0);
    auto bundle = ApplicationBundleStorage::open(shipped);
    ASSERT_TRUE(bundle.ok()) << bundle.error();
    const std::string expected = R"({"from":"python","values":[1,2,3,4,5,6,7,8,9,10]})";
    for (const char* path : {"z.json", "g.json", "r.json", "plain.json"}) {
        SCOPED_TRACE(path);
        // contents must recognise the container of each row on its own and return the plain row
        // untouched.
        EXPECT_EQ(bundle.value()->contents(StorageURL::forKey(path)).value(), expected);
    }
}

TEST_F(DatabaseStorageTest, DamagedCompressedRowIsServedAsStored) {
    storage->queue().inDatabase([](Database& database) {
        // compressed is 1, but the four bytes are not a valid stream in any container.
        ASSERT_TRUE(database.execute("INSERT INTO tbl_file VALUES ('bad.json', '.', 1, 4, X'0102FFFF')").ok());
    });
    LogCapture log;
    // Instead of failing, contents returns the stored bytes as is and logs that they cannot be
    // decompressed.
    EXPECT_EQ(storage->contents(StorageURL::forKey("bad.json")).value(), std::string("\x01\x02\xff\xff", 4));
    EXPECT_TRUE(log.contains("cannot be decompressed"));
}

TEST(ApplicationBundleStorage, RefusesEveryWrite) {
    TemporaryDirectory directory;
    auto bundle = test::makeApplicationBundle(directory.path(), {{"index.html", "<html>"}});
    ASSERT_TRUE(bundle);
    EXPECT_FALSE(bundle->canModifyFiles());
    LogCapture log;
    test::writeTextFile(directory.path() / "file.txt", "x");
    // Every write, both createFile overloads included, must fail with defaultError; file.txt
    // exists, so the path-based overload fails because of the bundle and not because its source is
    // missing.
    const StorageResult results[] = {
        bundle->createFile(std::string_view("x"), "a.js", Protection::isProtected),
        bundle->createFile(directory.path() / "file.txt", "a.js", Protection::isProtected),
        bundle->createDirectory("d", Protection::isProtected),
        bundle->removeItem("index.html"),
    };
    for (const auto& result : results) {
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().is(FileStorageError::defaultError));
    }
    EXPECT_TRUE(log.contains("E | Cannot create file in application bundle"));
    EXPECT_TRUE(log.contains("E | Cannot create directories in application bundle"));
    EXPECT_TRUE(log.contains("E | Cannot remove files in application bundle"));
    // The refused removal leaves the file in place.
    EXPECT_TRUE(bundle->fileExists("index.html"));
}

TEST(ApplicationBundleStorage, MissingOrDamagedDatabasesAreReportedNotCrashed) {
    TemporaryDirectory directory;
    LogCapture log;
    auto missing = ApplicationBundleStorage::open(directory.path() / "bundle.db");
    ASSERT_FALSE(missing.ok());
    // Each kind of failed open comes back as an error string naming the problem, not a crash.
    EXPECT_NE(missing.error().find("is missing"), std::string::npos);

    // 4096 repeated g bytes are not an SQLite database, so opening reports it as not readable.
    test::writeTextFile(directory.path() / "garbage.db", std::string(4096, 'g'));
    auto garbage = ApplicationBundleStorage::open(directory.path() / "garbage.db");
    ASSERT_FALSE(garbage.ok());
    EXPECT_NE(garbage.error().find("not a readable database"), std::string::npos);

    // An SQLite database without the tables.
    {
        // The queue is scoped so it is released before the bundle opens the same file.
        auto queue = DatabaseQueue::open(directory.path() / "empty.db", Database::Mode::readWriteCreate);
        ASSERT_TRUE(queue.ok());
        queue.value()->inDatabase([](Database& database) { ASSERT_TRUE(database.execute("CREATE TABLE x (y)").ok()); });
    }
    auto empty = ApplicationBundleStorage::open(directory.path() / "empty.db");
    ASSERT_FALSE(empty.ok());
    EXPECT_NE(empty.error().find("holds no files"), std::string::npos);
    // The three failed opens leave at least three log lines.
    EXPECT_GE(log.lines().size(), 3u);
}

TEST(UpdatedBundleStorage, DamagedUpdateDatabaseIsSetAsideAndRecreated) {
    TemporaryDirectory directory;
    // A non-database update.db must be logged as damaged, renamed aside with a name starting
    // update.db.damaged, and replaced by a fresh database that accepts writes.
    test::writeTextFile(directory.path() / "update.db", std::string(8192, 'z'));
    LogCapture log;
    auto storage = test::makeUpdatedBundle(directory.path());
    ASSERT_TRUE(storage);
    EXPECT_TRUE(log.contains("damaged"));
    ASSERT_TRUE(storage->createFile(std::string_view("x"), "a.js", Protection::isProtected).ok());
    EXPECT_TRUE(storage->fileExists("a.js"));
    bool setAside = false;
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
        // rfind from position 0 tests for a prefix, since the set-aside name may carry a suffix.
        if (entry.path().filename().string().rfind("update.db.damaged", 0) == 0) setAside = true;
    }
    EXPECT_TRUE(setAside);
}

TEST(UpdatedBundleStorage, MissingSchemaScriptIsReported) {
    TemporaryDirectory directory;
    // The schema script does not exist, and the error must name it.
    auto storage = UpdatedBundleStorage::open(directory.path(), directory.path() / "version1.sql");
    ASSERT_FALSE(storage.ok());
    EXPECT_NE(storage.error().find("version1.sql"), std::string::npos);
}

}  // namespace
}  // namespace pp
