/*
 * Tests FileTransfer against a loopback HTTP server, plain or TLS, covering GET and POST downloads
 * with progress, error mapping, certificate trust, cancellation, gzip decoding, multipart upload
 * and PUT, symlink replacement, zip downloads unpacked into folders, refusal of hostile archives,
 * moves across file systems, and MIME lookup. Each test registers a handler for a path on the
 * server and starts a transfer whose callbacks fill an Outcome. It then pumps the main queue until
 * the completion fires or 10 seconds pass. Outcome also records whether every callback ran on the
 * main thread. The fixture's temporary directory doubles as the transfer's working directory, so
 * tests can check it for leftovers.
 */
#include "core/transfer/ArchiveExtraction.h"
#include "core/transfer/FileTransfer.h"
#include "core/transfer/LoopbackServer.h"
#include "core/transfer/ZipFixture.h"
#include "support/RawZip.h"
#include "support/TestSupport.h"

#include "base/FileRead.h"
#include "base/MainQueue.h"
#include "base/Paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace pp {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Security;

// The extra certificate authority lets the client trust the TLS loopback server's certificate. The
// temporary directory is where the transfer puts its working files, and the leftover checks look
// there.
FileTransfer::Options transferOptions(const std::filesystem::path& temporary) {
    FileTransfer::Options options;
    // The GET test checks that this exact string reaches the server as User-Agent.
    options.userAgent = "veqosx.default.test/1.0.1";
    options.extraCertificateAuthorityFile = test::TestCertificates::shared().authorityFile;
    options.temporaryDirectory = temporary;
    return options;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    // Writes the bytes in binary mode, truncating any existing file.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The callbacks capture this, so an Outcome must stay alive until its completion has run; each
// test keeps it on the stack until wait() returns.
struct Outcome {
    bool done = false;
    std::optional<GeneralError> error;
    std::vector<double> fractions;
    bool onMainThread = true;

    TransferCompletion completion() {
        return [this](std::optional<GeneralError> result) {
            // Latches to false once any callback runs off the main thread, and never returns to
            // true.
            onMainThread = onMainThread && mainqueue::isMainThread();
            error = result;
            done = true;
        };
    }
    FractionProgress progress() {
        return [this](double fraction) {
            onMainThread = onMainThread && mainqueue::isMainThread();
            fractions.push_back(fraction);
        };
    }
    bool wait() {
        // Returns false on timeout, which the tests turn into a fatal assertion.
        return mainqueue::runUntil([this] { return done; }, 10s);
    }
};

// Progress must never decrease and must end at exactly 1.0.
void expectMonotonicEndingAtOne(const std::vector<double>& fractions) {
    ASSERT_FALSE(fractions.empty());
    for (std::size_t index = 1; index < fractions.size(); ++index) EXPECT_LE(fractions[index - 1], fractions[index]);
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    EXPECT_LE(fractions.back(), 1.0);
}

// Members initialise in declaration order, so directory exists before transfer reads its path.
class FileTransferTest : public ::testing::Test {
protected:
    test::TemporaryDirectory directory;
    FileTransfer transfer{transferOptions(directory.path())};
    // A TLS server, so a transfer succeeds only when it trusts the test authority.
    LoopbackServer server{Security::tls};
};

TEST_F(FileTransferTest, DownloadsWithGetOrPostAndReportsProgress) {
    const std::string payload(300 * 1024, 'x');
    std::string method, receivedBody, contentType, userAgent;
    // The handler overwrites the captured method, body and headers on every request, so each check
    // reads the latest request.
    server.handle("/file", [&](SoupServerMessage* message, const std::string&) {
        method = soup_server_message_get_method(message);
        receivedBody = test::requestBody(message);
        contentType = test::requestHeader(message, "Content-Type");
        userAgent = test::requestHeader(message, "User-Agent");
        test::answer(message, 200, payload, "application/octet-stream");
    });

    // A GET into directories that do not exist yet.
    const auto target = directory.path() / "a" / "b" / "file.bin";
    Outcome get;
    // The two nullopt arguments are the headers and the body; with no body the request goes out as
    // GET.
    auto request = transfer.downloadFile(server.url("/file"), target, std::nullopt, std::nullopt, get.progress(),
                                         get.completion());
    ASSERT_TRUE(request);
    ASSERT_TRUE(get.wait());
    EXPECT_EQ(get.error, std::nullopt);
    EXPECT_EQ(method, "GET");
    EXPECT_EQ(userAgent, "veqosx.default.test/1.0.1");
    EXPECT_EQ(readFile(target), payload);
    expectMonotonicEndingAtOne(get.fractions);
    EXPECT_TRUE(get.onMainThread);

    // A POST with a body and headers replaces the existing file.
    Outcome post;
    transfer.downloadFile(server.url("/file"), target, HeaderFields{{"Content-Type", "application/json"}},
                          std::string(R"({"files":[]})"), nullptr, post.completion());
    ASSERT_TRUE(post.wait());
    EXPECT_EQ(post.error, std::nullopt);
    EXPECT_EQ(method, "POST");
    EXPECT_EQ(receivedBody, R"({"files":[]})");
    EXPECT_EQ(contentType, "application/json");
    EXPECT_EQ(readFile(target), payload);
    // No partial files are left beside the target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1);
}

TEST_F(FileTransferTest, MapsFailuresToTransferErrors) {
    server.handle("/missing",
                  [](SoupServerMessage* message, const std::string&) { test::answer(message, 404, "no such file"); });
    LoopbackServer closed(Security::plain);
    const std::string closedURL = closed.url("/gone");
    // A server whose certificate nobody vouches for.
    FileTransfer::Options untrustingOptions = transferOptions(directory.path());
    // Without the extra authority nothing vouches for the server's certificate, so the TLS
    // handshake fails and maps to a connection failure.
    untrustingOptions.extraCertificateAuthorityFile.reset();
    FileTransfer untrusting(untrustingOptions);

    struct Case {
        const char* label;
        FileTransfer* transfer;
        std::string url;
        GeneralError expected;
    } cases[] = {
        {"status 404", &transfer, server.url("/missing"), GeneralError::httpStatusError},
        {"untrusted certificate", &untrusting, server.url("/missing"), GeneralError::httpConnectionFailure},
        {"not a URL", &transfer, "not a url", GeneralError::httpConnectionFailure},
        {"nothing listening", &transfer, "http://127.0.0.1:1/none", GeneralError::httpConnectionFailure},
    };
    for (auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        test::LogCapture log;
        Outcome outcome;
        const auto target = directory.path() / "target.bin";
        // The pre-existing "old" content shows whether a failed download touched the target.
        writeFile(target, "old");
        testCase.transfer->downloadFile(testCase.url, target, std::nullopt, std::nullopt, nullptr,
                                        outcome.completion());
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(outcome.error, testCase.expected);
        EXPECT_TRUE(log.contains("E | Download error: "));
        // A failed download leaves the old file alone.
        EXPECT_EQ(readFile(target), "old");
    }
}

// The extra certificate authority named in the environment is a test hook: outside test mode a
// transfer made with the default options does not trust a server only that authority vouches for.
TEST_F(FileTransferTest, EnvironmentAuthorityOnlyInTestMode) {
    server.handle("/file", [](SoupServerMessage* message, const std::string&) { test::answer(message, 200, "new"); });
    // The test mode is saved here and restored at the end so later tests see the mode they started
    // with.
    const bool wasTestMode = testMode();
    setenv("PASSEPARTOUT_EXTRA_CA_FILE", test::TestCertificates::shared().authorityFile.c_str(), 1);
    for (const bool testing : {false, true}) {
        SCOPED_TRACE(testing ? "in test mode" : "outside test mode");
        setTestMode(testing);
        // These options set no extra authority, so trust in the test server can only come from the
        // environment variable.
        FileTransfer::Options options;
        options.userAgent = "veqosx.default.test/1.0.1";
        options.temporaryDirectory = directory.path();
        FileTransfer fromEnvironment(options);
        Outcome outcome;
        const auto target = directory.path() / "target.bin";
        writeFile(target, "old");
        fromEnvironment.downloadFile(server.url("/file"), target, std::nullopt, std::nullopt, nullptr,
                                     outcome.completion());
        ASSERT_TRUE(outcome.wait());
        // Outside test mode the environment authority is ignored and the certificate check fails;
        // in test mode the download succeeds and replaces the file.
        EXPECT_EQ(outcome.error, testing ? std::nullopt : std::optional(GeneralError::httpConnectionFailure));
        EXPECT_EQ(readFile(target), testing ? "new" : "old");
    }
    unsetenv("PASSEPARTOUT_EXTRA_CA_FILE");
    setTestMode(wasTestMode);
}

TEST_F(FileTransferTest, CancellingADownloadCompletesWithCancelled) {
    std::vector<GObjectPtr<SoupServerMessage>> held;
    // The handler retains and pauses each message, so the server never replies and the request
    // stays in flight.
    server.handle("/slow", [&](SoupServerMessage* message, const std::string&) {
        // Never answered: the client must give up by itself.
        held.push_back(GObjectPtr<SoupServerMessage>::retain(message));
        soup_server_message_pause(message);
    });
    Outcome outcome;
    auto request = transfer.downloadFile(server.url("/slow"), directory.path() / "slow.bin", std::nullopt, std::nullopt,
                                         nullptr, outcome.completion());
    // Cancelling only after the server holds the request makes the cancel hit an active transfer.
    ASSERT_TRUE(mainqueue::runUntil([&] { return !held.empty(); }, 10s));
    request->cancel();
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.error, GeneralError::httpCancelled);
    // A cancelled download leaves no file at the target.
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "slow.bin"));
    // Resuming the held messages lets the server finish them before the fixture tears down.
    for (auto& message : held) soup_server_message_unpause(message.get());
}

TEST_F(FileTransferTest, ContentCodingIsUndone) {
    const std::string text(20000, 'z');
    server.handle("/coded", [&](SoupServerMessage* message, const std::string&) {
        const std::string coded = test::gzipped(text);
        // The body is sent gzip-compressed with Content-Encoding set, so the file matches only if
        // the client decodes it.
        soup_message_headers_append(soup_server_message_get_response_headers(message), "Content-Encoding", "gzip");
        test::answer(message, 200, coded);
    });
    Outcome outcome;
    const auto target = directory.path() / "decoded.txt";
    transfer.downloadFile(server.url("/coded"), target, std::nullopt, std::nullopt, outcome.progress(),
                          outcome.completion());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(readFile(target), text);
    // Progress still ends at 1.0 even though the bytes on the wire differ from the decoded size.
    expectMonotonicEndingAtOne(outcome.fractions);
}

TEST_F(FileTransferTest, MultipartUploadSendsParametersThenTheFile) {
    struct Part {
        std::string disposition, contentType, body;
    };
    std::vector<Part> parts;
    std::string method;
    server.handle("/upload", [&](SoupServerMessage* message, const std::string&) {
        method = soup_server_message_get_method(message);
        // The request body is flattened into one buffer and parsed as multipart with the request's
        // headers, which carry the boundary.
        GBytes* flattened = soup_message_body_flatten(soup_server_message_get_request_body(message));
        SoupMultipart* multipart =
            soup_multipart_new_from_message(soup_server_message_get_request_headers(message), flattened);
        g_bytes_unref(flattened);
        ASSERT_TRUE(multipart);
        for (int index = 0; index < soup_multipart_get_length(multipart); ++index) {
            SoupMessageHeaders* headers = nullptr;
            GBytes* body = nullptr;
            soup_multipart_get_part(multipart, index, &headers, &body);
            const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
            const char* type = soup_message_headers_get_one(headers, "Content-Type");
            gsize size = 0;
            const char* data = static_cast<const char*>(g_bytes_get_data(body, &size));
            parts.push_back({disposition ? disposition : "", type ? type : "", std::string(data ? data : "", size)});
        }
        soup_multipart_free(multipart);
        test::answer(message, 201, "ignored");
    });

    struct Case {
        const char* label;
        std::size_t size;
    } cases[] = {{"in memory", 200 * 1024}, {"through a temporary file", 10'500'000}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        parts.clear();
        const auto file = directory.path() / "photo.png";
        std::string content(testCase.size, '\0');
        // index × 7 truncated to a char gives varied binary content, NUL bytes included, so
        // byte-exact transport is checked.
        for (std::size_t index = 0; index < content.size(); ++index) content[index] = static_cast<char>(index * 7);
        writeFile(file, content);
        std::vector<std::pair<double, double>> progress;
        Outcome outcome;
        transfer.uploadFile(
            file, server.url("/upload"), {{"b", "2"}, {"a", "é"}},
            [&](double sent, double total) { progress.emplace_back(sent, total); }, outcome.completion());
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(outcome.error, std::nullopt);
        EXPECT_EQ(method, "POST");
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(parts[0].disposition, "form-data; name=\"a\"");
        EXPECT_EQ(parts[0].body, "é");
        EXPECT_EQ(parts[1].disposition, "form-data; name=\"b\"");
        EXPECT_EQ(parts[2].disposition, "form-data; name=\"file\"; filename=\"photo.png\"");
        // The part's type comes from the file name's extension.
        EXPECT_EQ(parts[2].contentType, "image/png");
        // Comparing with == inside EXPECT_TRUE keeps a failure from printing both multi-megabyte
        // strings.
        EXPECT_TRUE(parts[2].body == content);
        ASSERT_FALSE(progress.empty());
        for (std::size_t index = 1; index < progress.size(); ++index) {
            EXPECT_LE(progress[index - 1].first, progress[index].first);
        }
        EXPECT_EQ(progress.back().first, progress.back().second);
        // The final total exceeds the file size because it also counts the parameter parts and the
        // multipart framing.
        EXPECT_GT(progress.back().second, static_cast<double>(testCase.size));
    }
    // Leftover form files would pile up in the temporary directory.
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
        // rfind with position 0 is a starts-with test: no entry named "upload-…" may remain in the
        // temporary directory.
        EXPECT_EQ(entry.path().filename().string().rfind("upload-", 0), std::string::npos) << entry.path();
    }
}

TEST_F(FileTransferTest, PutSendsTheBytesWithChecksumAndLength) {
    std::string method, body, md5, length;
    server.handle("/put", [&](SoupServerMessage* message, const std::string&) {
        method = soup_server_message_get_method(message);
        body = test::requestBody(message);
        md5 = test::requestHeader(message, "Content-MD5");
        length = test::requestHeader(message, "Content-Length");
        test::answer(message, 200, "");
    });
    const auto file = directory.path() / "data.bin";
    writeFile(file, "hello put");
    Outcome outcome;
    double lastSent = 0, lastTotal = 0;
    auto request = transfer.putFile(
        file, server.url("/put"), {{"checksum", "XrY7u+Ae7tCTyyK7j1rNww=="}, {"uploadSize", "9"}, {"other", "x"}},
        [&](double sent, double total) { lastSent = sent, lastTotal = total; }, outcome.completion());
    ASSERT_TRUE(outcome.wait());
    // A finished upload with progress keeps nothing of its own alive.
    EXPECT_TRUE(mainqueue::runUntil([&] { return request.use_count() == 1; }, 2s));
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(method, "PUT");
    EXPECT_EQ(body, "hello put");
    EXPECT_EQ(md5, "XrY7u+Ae7tCTyyK7j1rNww==");
    EXPECT_EQ(length, "9");
    // Progress ends at all 9 bytes of "hello put" sent out of 9.
    EXPECT_EQ(lastSent, 9.0);
    EXPECT_EQ(lastTotal, 9.0);

    // A missing file fails at once, on the caller's thread, without a request.
    method.clear();
    std::optional<GeneralError> immediate;
    bool called = false;
    // For a file that does not exist, the completion runs before putFile returns, with io.
    transfer.putFile(directory.path() / "absent.bin", server.url("/put"), {}, nullptr,
                     [&](std::optional<GeneralError> error) { immediate = error, called = true; });
    EXPECT_TRUE(called);
    EXPECT_EQ(immediate, GeneralError::io);
    // Pumping the queue afterwards confirms that no request reached the server.
    test::drainMainQueue(200ms);
    EXPECT_TRUE(method.empty());

    // A rejected upload maps like a download.
    server.handle("/denied", [](SoupServerMessage* message, const std::string&) { test::answer(message, 403, ""); });
    Outcome denied;
    transfer.putFile(file, server.url("/denied"), {}, nullptr, denied.completion());
    ASSERT_TRUE(denied.wait());
    EXPECT_EQ(denied.error, GeneralError::httpStatusError);
}

TEST_F(FileTransferTest, ADownloadReplacesALinkInsteadOfWritingThroughIt) {
    server.handle("/new", [](SoupServerMessage* message, const std::string&) { test::answer(message, 200, "new"); });
    const auto outside = directory.path() / "outside.txt";
    writeFile(outside, "keep me");
    const auto target = directory.path() / "storage" / "link.txt";
    std::filesystem::create_directories(target.parent_path());
    // The target is a symlink to a file outside the storage folder; the download must replace the
    // link and leave that file untouched.
    std::filesystem::create_symlink(outside, target);
    Outcome outcome;
    transfer.downloadFile(server.url("/new"), target, std::nullopt, std::nullopt, nullptr, outcome.completion());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(readFile(outside), "keep me");
}

TEST_F(FileTransferTest, DownloadOfANonZipURLIsAPlainFile) {
    server.handle("/doc.txt",
                  [](SoupServerMessage* message, const std::string&) { test::answer(message, 200, "plain"); });
    Outcome outcome;
    const auto target = directory.path() / "doc";
    // download(), unlike downloadFile(), decides from the URL; a .txt URL is stored as a plain
    // file at the target.
    transfer.download(server.url("/doc.txt"), target, {}, outcome.progress(), outcome.completion());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(readFile(target), "plain");
}

TEST_F(FileTransferTest, UnzipFailureReportsIo) {
    const auto archive = directory.path() / "broken.zip";
    writeFile(archive, "this is no zip archive");
    test::LogCapture log;
    Outcome outcome;
    // Unzipping a file that is not an archive fails with io and logs the error.
    transfer.unzipFile(archive, directory.path() / "out", outcome.progress(), outcome.completion());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.error, GeneralError::io);
    EXPECT_TRUE(log.contains("E | Error during unzipping: "));
}

TEST_F(FileTransferTest, ZipDownloadBecomesADirectory) {
    if (!archiveExtractionAvailable()) GTEST_SKIP() << "the zip module is not linked into this build yet";
    const auto served = directory.path() / "served.zip";
    // The archive lists the "js/" folder as its own entry before the file inside it.
    test::writeZip(served, {{"index.html", "<html>"}, {"js/", ""}, {"js/app.js", "app"}});
    server.handle("/pkg.zip", [&](SoupServerMessage* message, const std::string&) {
        test::answer(message, 200, readFile(served).value_or(""), "application/zip");
    });
    const auto target = directory.path() / "web" / "package";
    Outcome outcome;
    transfer.download(server.url("/pkg.zip"), target, {}, outcome.progress(), outcome.completion());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_EQ(readFile(target / "index.html"), "<html>");
    EXPECT_EQ(readFile(target / "js" / "app.js"), "app");
    ASSERT_FALSE(outcome.fractions.empty());
    // Every fraction reported during a zip download stays at or below 0.5; this test does not
    // require it to reach 1.
    for (double fraction : outcome.fractions) EXPECT_LE(fraction, 0.5);
}

// A downloaded archive that is refused while it is unpacked (here 100 MiB from a few KiB, entries
// sharing their data) leaves nothing: neither the download, nor a half-unpacked folder, nor
// anything in the temporary directory.
TEST_F(FileTransferTest, ARefusedZipDownloadLeavesNothing) {
    const std::string bomb = test::overlappingBomb(100, 1024 * 1024);
    server.handle("/bomb.zip", [&](SoupServerMessage* message, const std::string&) {
        test::answer(message, 200, bomb, "application/zip");
    });
    const auto target = directory.path() / "downloads" / "package";
    Outcome outcome;
    // No progress callback is given here; only the outcome and what is left on disk matter.
    transfer.download(server.url("/bomb.zip"), target, {}, nullptr, outcome.completion());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.error, GeneralError::io);
    EXPECT_FALSE(std::filesystem::exists(target));
    std::vector<std::string> left;
    // The scan covers the whole fixture directory, which is also the transfer's temporary
    // directory, so a leftover file anywhere fails the test.
    for (const auto& item : std::filesystem::recursive_directory_iterator(directory.path())) {
        if (item.is_regular_file()) left.push_back(item.path().lexically_relative(directory.path()).string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(FileTransferTest, UnzipNeverWritesOutsideItsTarget) {
    if (!archiveExtractionAvailable()) GTEST_SKIP() << "the zip module is not linked into this build yet";
    struct Case {
        const char* label;
        std::vector<test::ZipEntry> entries;
    } cases[] = {
        {"parent directory", {{"ok.txt", "ok"}, {"../escaped.txt", "x"}}},
        {"absolute name", {{"ok.txt", "ok"}, {(directory.path() / "escaped.txt").string(), "x"}}},
        {"link out and a file through it", {{"out", directory.path().string(), true}, {"out/escaped.txt", "x"}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        const auto archive = directory.path() / "hostile.zip";
        // Each case starts from a fresh archive file instead of adding to the previous one.
        std::filesystem::remove(archive);
        test::writeZip(archive, testCase.entries);
        const auto target = directory.path() / "target";
        Outcome outcome;
        transfer.unzipFile(archive, target, nullptr, outcome.completion());
        ASSERT_TRUE(outcome.wait());
        // Only the escape is checked; the case passes whether the unzip succeeds or fails.
        EXPECT_FALSE(std::filesystem::exists(directory.path() / "escaped.txt"));
        // Clearing the target keeps one case's output from affecting the next.
        std::filesystem::remove_all(target);
    }
}

// The private temporary directory and the destination may be on two file systems: the unpacked
// folder is then copied into place. Before, the move failed ("Invalid cross-device link") and
// left an empty folder at the destination.
TEST_F(FileTransferTest, ZipDownloadAcrossFileSystems) {
    if (!archiveExtractionAvailable()) GTEST_SKIP() << "the zip module is not linked into this build yet";
    std::string pattern = "/dev/shm/pp-transfer-XXXXXX";
    // g_mkdtemp replaces the XXXXXX in place, so the pattern must be a writable buffer; a null
    // result skips the test.
    if (!g_mkdtemp(pattern.data())) GTEST_SKIP() << "no scratch folder on /dev/shm";
    const std::filesystem::path temporary = pattern;
    // The destructor removes the scratch folder on every exit, including skips and failed
    // assertions.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } cleanup{temporary};
    struct stat temporaryInfo {
    }, destinationInfo{};
    ASSERT_EQ(::stat(temporary.c_str(), &temporaryInfo), 0);
    ASSERT_EQ(::stat(directory.path().c_str(), &destinationInfo), 0);
    // Equal st_dev values mean one file system, so nothing would cross devices and the test has
    // nothing to show.
    if (temporaryInfo.st_dev == destinationInfo.st_dev) {
        GTEST_SKIP() << "/dev/shm and " << directory.path() << " are one file system here; nothing crosses devices";
    }

    // This transfer works in /dev/shm while its target lies under the fixture directory, on
    // another file system.
    FileTransfer crossing{transferOptions(temporary)};
    const auto served = directory.path() / "served.zip";
    test::writeZip(served, {{"index.html", "<html>"}, {"js/app.js", "app"}});
    server.handle("/pkg.zip", [&](SoupServerMessage* message, const std::string&) {
        test::answer(message, 200, readFile(served).value_or(""), "application/zip");
    });
    const auto target = directory.path() / "web" / "package";
    Outcome outcome;
    crossing.download(server.url("/pkg.zip"), target, {}, nullptr, outcome.completion());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(readFile(target / "index.html"), "<html>");
    EXPECT_EQ(readFile(target / "js" / "app.js"), "app");
    // The unpacked folder is gone from the temporary directory.
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

// The type comes from the extension; a name without a known extension falls back to
// application/octet-stream.
TEST(FileTransferHelpers, MimeTypesByExtension) {
    EXPECT_EQ(FileTransfer::mimeTypeForFileName("a.png"), "image/png");
    EXPECT_EQ(FileTransfer::mimeTypeForFileName("a.json"), "application/json");
    EXPECT_EQ(FileTransfer::mimeTypeForFileName("README"), "application/octet-stream");
}

}  // namespace
}  // namespace pp
