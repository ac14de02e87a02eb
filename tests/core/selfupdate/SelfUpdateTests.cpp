/*
 * Tests version ordering, appcast parsing, package file names and signature checks, then the whole
 * SelfUpdateManager flow against a local HTTPS server, a private D-Bus bus and a recording UI. The
 * SelfUpdateTest fixture writes an Info.json bundle that names the server's feed and a fresh
 * public key, and builds a manager on it. publish serves a package and a feed for it. check drives
 * the main queue until the UI reports a finished check. The outcome, offers, opened files, server
 * hits and PackageKit call records are then compared with each case's expectation.
 */
#include "base/Bundle.h"
#include "base/FileRead.h"
#include "base/MainQueue.h"
#include "base/NotificationCenter.h"
#include "base/Paths.h"
#include "base/Settings.h"
#include "core/bridge/ValueInjecter.h"
#include "core/common/MenuNotifications.h"
#include "core/selfupdate/Appcast.h"
#include "core/selfupdate/HttpsTestServer.h"
#include "core/selfupdate/PrivateBus.h"
#include "core/selfupdate/RecordingUI.h"
#include "core/selfupdate/SecureHttpClient.h"
#include "core/selfupdate/SelfUpdateManager.h"
#include "core/selfupdate/SignatureVerifier.h"
#include "core/selfupdate/VersionComparator.h"
#include "support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>

namespace pp {
namespace {

using namespace std::chrono_literals;

// A signing key made for the test, as the release tooling would hold it.
struct SigningKey {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    // sodium_init must succeed before keys are made. Each SigningKey gets a fresh key pair, so a
    // signature from one does not verify under another's public key.
    SigningKey() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(publicKey, secretKey);
    }
    std::string publicBase64() const { return base64(publicKey, sizeof(publicKey)); }
    // Produces a detached Ed25519 signature over the raw bytes, base64-encoded with the original
    // alphabet and padding.
    std::string sign(const std::string& bytes) const {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             secretKey);
        return base64(signature, sizeof(signature));
    }
    static std::string base64(const unsigned char* bytes, size_t length) {
        // The encoded length includes the terminating NUL, so the text is trimmed to strlen
        // afterwards. For a 32-byte public key, 45 bytes are allocated and 44 are kept.
        std::string text(sodium_base64_encoded_len(length, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(text.data(), text.size(), bytes, length, sodium_base64_VARIANT_ORIGINAL);
        text.resize(std::strlen(text.c_str()));
        return text;
    }
};

// A length of 0 or an empty signature is what marks an item as one the parser skips.
struct FeedItem {
    std::string version;
    std::string shortVersion;
    std::string url;
    uint64_t length = 0;
    std::string signature;
    // The tags in this default are stripped from release notes, which tests expect as "Faster
    // printing.".
    std::string description = "<p>Faster <b>printing</b>.</p>";
};

// Fields are pasted in without escaping, so values must not carry quotes or markup the test does
// not intend. The description sits inside CDATA.
std::string makeFeed(const std::vector<FeedItem>& items) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n<channel>\n"
        "<title>Updates</title>\n";
    for (const auto& item : items) {
        xml += "<item><title>Version " + item.shortVersion + "</title>\n";
        xml += "<description><![CDATA[" + item.description + "]]></description>\n";
        xml += "<sparkle:shortVersionString>" + item.shortVersion + "</sparkle:shortVersionString>\n";
        // The length attribute is always written, even when it is 0.
        xml += "<enclosure url=\"" + item.url + "\" length=\"" + std::to_string(item.length) +
               "\" type=\"application/octet-stream\" sparkle:version=\"" + item.version + "\" sparkle:edSignature=\"" +
               item.signature + "\"/>\n</item>\n";
    }
    return xml + "</channel>\n</rss>\n";
}

// The expectations pin the rules. Numeric parts compare as numbers, so 1.10 is newer than 1.9 and
// 011 equals 11. Missing trailing parts count as zero, so 1.0.0 equals 1.0. A letter suffix ranks
// below the bare version (2.0b3 is older than 2.0), and rc ranks above b. The 20-digit case is
// beyond the signed 64-bit range and must still be newer than 9.
TEST(VersionComparator, OrdersVersionTexts) {
    struct Case {
        const char* candidate;
        const char* current;
        VersionOrder order;
    };
    const Case cases[] = {
        {"1.10", "1.9", VersionOrder::newer},
        {"1.9", "1.10", VersionOrder::older},
        {"2.0", "2.0", VersionOrder::same},
        {"1.0.0", "1.0", VersionOrder::same},
        {"1.0.1", "1.0", VersionOrder::newer},
        {"2.0b3", "2.0", VersionOrder::older},
        {"2.0", "2.0b3", VersionOrder::newer},
        {"2.0b4", "2.0b3", VersionOrder::newer},
        {"2.0rc1", "2.0b9", VersionOrder::newer},
        {"011", "11", VersionOrder::same},
        {"100", "99", VersionOrder::newer},
        {"1.0.1", "1.0b", VersionOrder::newer},
        {"12345678901234567890", "9", VersionOrder::newer},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersions(c.candidate, c.current), c.order) << c.candidate << " vs " << c.current;
    }
}

TEST(Appcast, ReadsItemsAndSkipsUnusableOnes) {
    // Only the first item is complete: the second announces length 0 and the third has no
    // signature, so both are dropped and exactly one item remains. The encoded space in
    // pkg%201.deb does not survive into the file name, pkg1.deb.
    std::string xml = makeFeed({{"20", "2.0", "https://example.org/p/pkg%201.deb", 42, "c2ln"},
                                {"21", "2.1", "https://example.org/p/b.deb", 0, "c2ln"},  // no length
                                {"22", "2.2", "https://example.org/p/c.deb", 10, ""}});   // no signature
    auto items = parseAppcast(xml);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    const AppcastItem& item = items->front();
    EXPECT_EQ(item.version, "20");
    EXPECT_EQ(item.shortVersion, "2.0");
    EXPECT_EQ(item.enclosureLength, 42u);
    EXPECT_EQ(item.edSignature, "c2ln");
    EXPECT_EQ(item.releaseNotes, "Faster printing.");
    EXPECT_EQ(packageFileName(item.enclosureURL), "pkg1.deb");
}

TEST(Appcast, RefusesWhatIsNotAFeed) {
    // Empty text, JSON and unclosed XML count as notXML. Well-formed XML that is not a feed is the
    // separate error notAppcast.
    EXPECT_EQ(parseAppcast("").error(), AppcastError::notXML);
    EXPECT_EQ(parseAppcast("{\"version\": 2}").error(), AppcastError::notXML);
    EXPECT_EQ(parseAppcast("<rss><channel>").error(), AppcastError::notXML);
    EXPECT_EQ(parseAppcast("<html><body>moved</body></html>").error(), AppcastError::notAppcast);
    // External entities are neither fetched nor expanded.
    const std::string withEntity =
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>"
        "<rss xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel><item>"
        "<description>&secret;</description><enclosure url=\"https://e.org/a\" length=\"3\" sparkle:version=\"9\" "
        "sparkle:edSignature=\"c2ln\"/></item></channel></rss>";
    // The feed must still parse to its one item. The entity leaves the notes without file content
    // instead of making the feed unusable.
    auto items = parseAppcast(withEntity);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().releaseNotes.find("root:"), std::string::npos);
}

TEST(Appcast, PackageFileNamesStayInTheirFolder) {
    // Only the last segment survives, without separators or leading dots: ..%2F..%2Fetc%2Fpasswd
    // gives etcpasswd and .hidden gives hidden. A URL with no usable name, such as .. or a bare
    // host, falls back to update-package.
    const std::pair<const char*, const char*> cases[] = {
        {"https://e.org/a/Passepartout-2.0.AppImage", "Passepartout-2.0.AppImage"},
        {"https://e.org/a/..%2F..%2Fetc%2Fpasswd", "etcpasswd"},
        {"https://e.org/a/..", "update-package"},
        {"https://e.org/", "update-package"},
        {"https://e.org/a/.hidden", "hidden"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(packageFileName(url), name) << url;
}

TEST(SignatureVerifier, AcceptsOnlyTheSignedBytes) {
    SigningKey key;
    const std::string package = "package bytes";
    auto publicKey = decodePublicKey(key.publicBase64());
    ASSERT_TRUE(publicKey);
    EXPECT_TRUE(verifySignature(package, key.sign(package), *publicKey));
    // A changed byte and, further down, a different key both give mismatch. A signature shortened
    // by four base64 characters, or text that is not base64, gives malformedSignature instead.
    EXPECT_EQ(verifySignature(package + "!", key.sign(package), *publicKey).error(), SignatureError::mismatch);
    EXPECT_EQ(verifySignature(package, key.sign(package).substr(4), *publicKey).error(),
              SignatureError::malformedSignature);
    EXPECT_EQ(verifySignature(package, "not base64 at all", *publicKey).error(), SignatureError::malformedSignature);
    SigningKey other;
    auto otherKey = decodePublicKey(other.publicBase64());
    EXPECT_EQ(verifySignature(package, key.sign(package), *otherKey).error(), SignatureError::mismatch);
    EXPECT_EQ(decodePublicKey("").error(), SignatureError::noPublicKey);
    // An empty key is noPublicKey. A short base64 text that cannot be a full key is
    // malformedPublicKey.
    EXPECT_EQ(decodePublicKey("c2hvcnQ=").error(), SignatureError::malformedPublicKey);
}

class SelfUpdateTest : public ::testing::Test {
protected:
    // Members are built before SetUp in declaration order, so trust, dir, bus, server and key
    // already exist when writeBundle reads the server URL and the public key. Every case needs
    // both openssl and dbus-daemon, so SetUp stops early if either failed.
    void SetUp() override {
        ASSERT_TRUE(test::TestCertificates::shared().ok()) << "openssl could not make the test certificates";
        ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
        settings = std::make_unique<DeviceStorageManager>(dir.path() / "settings.json");
        writeBundle({});
    }
    // Only the AppImage case sets APPIMAGE. Clearing it here keeps it out of later tests even when
    // that case fails partway.
    void TearDown() override { unsetenv("APPIMAGE"); }

    // Each call replaces bundle and manager, so a case can rewrite Info.json and get a manager
    // that reads it afresh. settings persists across calls within one test.
    void writeBundle(const nlohmann::json& extra) {
        nlohmann::json info = {{"CFBundleName", "Demo"},
                               {"CFBundleIdentifier", "org.example.Demo"},
                               {"CFBundleShortVersionString", "1.0"},
                               {"CFBundleVersion", "10"},
                               {"SUPublicEDKey", key.publicBase64()},
                               {"VEQC_UPDATE_FEED_URL", server.url("/appcast.xml")}};
        // writeBundle({}) passes a null json value, which is skipped. An object such as
        // {{"SUPublicEDKey", ""}} overrides or adds top-level keys.
        if (extra.is_object()) info.update(extra);
        std::filesystem::create_directories(dir.path() / "bundle");
        std::ofstream(dir.path() / "bundle" / "Info.json") << info.dump();
        bundle = std::make_unique<Bundle>(dir.path() / "bundle");
        // The downloads folder sits inside the test directory, so downloadsEmpty can check that
        // each update removed its file.
        manager = std::make_unique<SelfUpdateManager>();
        // PackageKit is looked for on the test's own bus, never on the machine's.
        manager->setup({bundle.get(), settings.get(), &ui, dir.path() / "downloads", &center, bus.address()});
    }

    // Serves `package` at /pkg.deb and a feed announcing it with `signature`.
    void publish(const std::string& package, const std::string& signature, const std::string& version = "11",
                 uint64_t announcedLength = 0) {
        // Both answers are replaced on every call, so cases in one test can publish different
        // packages, signatures and versions in turn.
        server.answer("/pkg.deb", {200, package});
        // The short version is "1." plus version, so 11 gives 1.11. The announced length is the
        // real size unless announcedLength is non-zero.
        server.answer("/appcast.xml", {200,
                                       makeFeed({{version, "1." + version, server.url("/pkg.deb"),
                                                  announcedLength ? announcedLength : package.size(), signature}}),
                                       "application/rss+xml"});
    }

    void check(CheckOrigin origin = CheckOrigin::userRequest) {
        // The count taken before the call makes the wait end on this check's report, not an
        // earlier one. No report within 10 seconds fails the test.
        const size_t before = ui.finished.size();
        manager->checkForUpdates(origin);
        ASSERT_TRUE(mainqueue::runUntil([&] { return ui.finished.size() > before; }, 10s));
    }
    // Callers use it only after check() or an equivalent wait, which leaves at least one entry.
    CheckOutcome lastOutcome() const { return ui.finished.back().outcome; }
    bool downloadsEmpty() const {
        // A missing downloads folder also counts as empty. The error_code overload keeps is_empty
        // from throwing in that case.
        std::error_code ignored;
        return std::filesystem::is_empty(dir.path() / "downloads", ignored) ||
               !std::filesystem::exists(dir.path() / "downloads");
    }

    // What the PackageKit stand-in was asked, one JSON object per InstallFiles call.
    std::vector<nlohmann::json> packageKitCalls() const {
        // Each line of the record file is one call. A missing file yields no lines and so no
        // calls.
        std::vector<nlohmann::json> calls;
        std::ifstream stream(dir.path() / "packagekit.json");
        for (std::string line; std::getline(stream, line);) calls.push_back(nlohmann::json::parse(line));
        return calls;
    }

    // Declared first so it is destroyed last: the variable and test mode stay set until every
    // other member, the manager included, is gone.
    test::TrustTestCA trust;
    test::TemporaryDirectory dir;
    test::PrivateBus bus;
    test::TestServer server;
    SigningKey key;
    // ui and center are declared before manager, so they outlive the manager that setup gave
    // pointers to them.
    test::RecordingUI ui;
    NotificationCenter center;
    std::unique_ptr<DeviceStorageManager> settings;
    std::unique_ptr<Bundle> bundle;
    std::unique_ptr<SelfUpdateManager> manager;
};

// The extra certificate authority is a test hook: outside test mode the variable changes nothing, so
// a server whose certificate only that authority vouches for is not trusted by the update and crash
// report client.
TEST(SecureHttpClientTrust, ExtraAuthorityOnlyInTestMode) {
    ASSERT_TRUE(test::TestCertificates::shared().ok());
    test::TestServer server;
    server.answer("/feed", {200, "feed", "text/plain", {}});
    // This test does not use TrustTestCA, so it saves test mode and later restores it and the
    // variable by hand.
    const bool wasTestMode = testMode();
    setenv("PASSEPARTOUT_EXTRA_CA_FILE", test::TestCertificates::shared().caFile().c_str(), 1);
    // The same fetch runs outside test mode first, then inside it, against one server trusted only
    // through the extra CA.
    for (const bool testing : {false, true}) {
        SCOPED_TRACE(testing ? "in test mode" : "outside test mode");
        setTestMode(testing);
        SecureHttpClient client;
        std::optional<Result<std::string, HttpError>> result;
        client.fetch(server.url("/feed"), 1000,
                     [&](Result<std::string, HttpError> answer) { result.emplace(std::move(answer)); });
        ASSERT_TRUE(mainqueue::runUntil([&] { return result.has_value(); }, 10s));
        EXPECT_EQ(result->ok(), testing);
        if (result->ok()) {
            EXPECT_EQ(result->value(), "feed");
        }
    }
    unsetenv("PASSEPARTOUT_EXTRA_CA_FILE");
    setTestMode(wasTestMode);
    // One hit in total: outside test mode the connection is refused during TLS, before any request
    // reaches the handler.
    EXPECT_EQ(server.hits("/feed"), 1);
}

// Without PackageKit the verified package goes to the desktop's software installer, and the user
// is told it was opened for installation, not that it was installed.
TEST_F(SelfUpdateTest, WithoutPackageKitTheVerifiedPackageIsOpenedForInstallation) {
    const std::string package(200000, 'p');
    publish(package, key.sign(package));
    check();
    EXPECT_EQ(lastOutcome(), CheckOutcome::openedForInstallation) << ui.finished.back().detail;
    EXPECT_THAT(ui.finished.back().detail, ::testing::HasSubstr("for installation"));
    ASSERT_EQ(ui.offers.size(), 1u);
    // The offer pairs the feed's short version 1.11 with the bundle's 1.0 and carries the notes
    // without tags.
    EXPECT_EQ(ui.offers[0].displayVersion, "1.11");
    EXPECT_EQ(ui.offers[0].currentVersion, "1.0");
    EXPECT_EQ(ui.offers[0].releaseNotes, "Faster printing.");
    ASSERT_EQ(ui.openedContents.size(), 1u);
    EXPECT_EQ(ui.openedContents[0], package);
    // The downloaded file keeps the name derived from the enclosure URL.
    EXPECT_EQ(ui.openedPackages[0].filename(), "pkg.deb");
    ASSERT_FALSE(ui.progress.empty());
    EXPECT_DOUBLE_EQ(ui.progress.back(), 1.0);
    // Progress must never decrease and must end at exactly 1.0.
    EXPECT_TRUE(std::is_sorted(ui.progress.begin(), ui.progress.end()));
}

// Without PackageKit and without a software installer that takes the package, the update failed:
// it is not reported as opened, and the download is removed.
TEST_F(SelfUpdateTest, APackageNoInstallerTakesIsAFailure) {
    // Any non-empty openFailure makes RecordingUI refuse the package. The outcome must then be
    // installFailed with that text, and the download must be gone.
    ui.openFailure = "No application is registered as handling this file";
    const std::string package(3000, 'p');
    publish(package, key.sign(package));
    check(CheckOrigin::startUp);
    EXPECT_EQ(lastOutcome(), CheckOutcome::installFailed) << ui.finished.back().detail;
    EXPECT_THAT(ui.finished.back().detail, ::testing::HasSubstr(ui.openFailure));
    EXPECT_TRUE(downloadsEmpty());
}

// With PackageKit on the bus the verified package itself is installed through one transaction,
// interactively (the polkit agent may ask), its progress shown and the download removed.
TEST_F(SelfUpdateTest, PackageKitInstallsTheVerifiedPackage) {
    // The service writes its records to packagekit.json in the test directory, which
    // packageKitCalls reads back.
    test::FakePackageKit packageKit(bus.address(), "installed", dir.path() / "packagekit.json");
    ASSERT_TRUE(packageKit.ready());
    const std::string package(150000, 'd');
    publish(package, key.sign(package));
    check();
    EXPECT_EQ(lastOutcome(), CheckOutcome::installed) << ui.finished.back().detail;
    EXPECT_TRUE(ui.openedPackages.empty());
    const auto calls = packageKitCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["flags"], 0);
    ASSERT_EQ(calls[0]["paths"].size(), 1u);
    const std::filesystem::path handed = calls[0]["paths"][0].get<std::string>();
    EXPECT_TRUE(handed.is_absolute());
    EXPECT_EQ(handed.filename(), "pkg.deb");
    // The service captures the contents when the call arrives, so equality shows the file was
    // complete before InstallFiles was called.
    EXPECT_EQ(calls[0]["contents"][0], package);
    EXPECT_THAT(calls[0]["hints"].get<std::vector<std::string>>(), ::testing::Contains("interactive=true"));
    // Exact equality: any extra or missing progress step fails the test.
    EXPECT_EQ(ui.installProgress, (std::vector<double>{0, 0.4, 0.7, 1.0}));
    EXPECT_TRUE(downloadsEmpty());
}

// Every other end of the transaction is reported as it is, with PackageKit's words; nothing is
// opened elsewhere, and the download is removed.
TEST_F(SelfUpdateTest, PackageKitOutcomesAreReportedAsTheyAre) {
    const struct Case {
        const char* mode;
        CheckOutcome outcome;
        const char* detail;
    } cases[] = {
        {"failed", CheckOutcome::installFailed, "dpkg: dependency problems prevent configuration of demo"},
        {"not-authorized", CheckOutcome::installCancelled, "Failed to obtain authentication."},
        {"cancelled", CheckOutcome::installCancelled, "cancelled"},
        {"crash", CheckOutcome::installFailed, "PackageKit stopped"},
    };
    const std::string package(20000, 'q');
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.mode);
        test::FakePackageKit packageKit(bus.address(), testCase.mode, dir.path() / "packagekit.json");
        ASSERT_TRUE(packageKit.ready());
        // The record file is not cleared between cases, so each case expects one call more than
        // callsBefore rather than exactly one.
        const size_t callsBefore = packageKitCalls().size();
        publish(package, key.sign(package));
        check(CheckOrigin::startUp);
        EXPECT_EQ(lastOutcome(), testCase.outcome) << ui.finished.back().detail;
        EXPECT_THAT(ui.finished.back().detail, ::testing::HasSubstr(testCase.detail));
        EXPECT_EQ(packageKitCalls().size(), callsBefore + 1);
        EXPECT_TRUE(ui.openedPackages.empty());
        EXPECT_TRUE(downloadsEmpty());
    }
}

TEST_F(SelfUpdateTest, RefusesPackagesThatDoNotVerify) {
    const std::string package = "the real package";
    struct Case {
        const char* name;
        std::string signature;
    };
    SigningKey stranger;
    // The same bytes with three bad signatures: one over other bytes, one by another key, and a
    // short base64 text.
    const Case cases[] = {
        {"tampered", key.sign("another package")},
        {"signed by another key", stranger.sign(package)},
        {"not a signature", "AAAA"},
    };
    for (const auto& c : cases) {
        // Cleared per case so that an opened package is blamed on the case that opened it.
        ui.openedPackages.clear();
        publish(package, c.signature);
        check();
        EXPECT_EQ(lastOutcome(), CheckOutcome::failed) << c.name;
        EXPECT_TRUE(ui.openedPackages.empty()) << c.name;
        EXPECT_TRUE(downloadsEmpty()) << c.name;
    }
}

TEST_F(SelfUpdateTest, RefusesPackagesOfAnotherLength) {
    const std::string package(5000, 'x');
    // One byte count above and one below the real 5000 bytes (6000 and 4000). Both must fail even
    // though the signature matches the bytes.
    for (uint64_t announced : {uint64_t{6000}, uint64_t{4000}}) {
        publish(package, key.sign(package), "11", announced);
        check();
        EXPECT_EQ(lastOutcome(), CheckOutcome::failed) << announced;
        EXPECT_TRUE(ui.openedPackages.empty());
        EXPECT_TRUE(downloadsEmpty());
    }
}

TEST_F(SelfUpdateTest, OffersNothingWhenTheFeedIsNotNewer) {
    const std::string package = "p";
    // 10 equals CFBundleVersion, 9 is older, and 1.0 is older than 10 because its first part, 1,
    // is below 10. All three give upToDate, and the package is never requested.
    for (const char* version : {"10", "9", "1.0"}) {
        publish(package, key.sign(package), version);
        check();
        EXPECT_EQ(lastOutcome(), CheckOutcome::upToDate) << version;
    }
    EXPECT_TRUE(ui.offers.empty());
    EXPECT_EQ(server.hits("/pkg.deb"), 0);
}

// Declining ends the flow after the offer: exactly one offer is made, and /pkg.deb is never
// requested.
TEST_F(SelfUpdateTest, DeclinedUpdatesAreNotDownloaded) {
    ui.consentToUpdate = false;
    publish("p", key.sign("p"));
    check();
    EXPECT_EQ(lastOutcome(), CheckOutcome::declined);
    EXPECT_EQ(ui.offers.size(), 1u);
    EXPECT_EQ(server.hits("/pkg.deb"), 0);
}

TEST_F(SelfUpdateTest, FeedsThatAreNotFeedsFail) {
    // Both bodies are served with status 200, so the refusal must come from parsing. The 500 case
    // below checks the HTTP status path.
    for (const char* body : {"not xml at all", "<html><body>Sign in</body></html>"}) {
        server.answer("/appcast.xml", {200, body, "text/html"});
        check();
        EXPECT_EQ(lastOutcome(), CheckOutcome::failed) << body;
    }
    server.answer("/appcast.xml", {500, "oops"});
    check();
    EXPECT_EQ(lastOutcome(), CheckOutcome::failed);
    EXPECT_TRUE(ui.offers.empty());
}

// Three routes to plain HTTP, each of which must fail: the feed address itself, an HTTPS redirect
// to HTTP, and an HTTPS feed whose enclosure is HTTP. The plain server must receive no request at
// all.
TEST_F(SelfUpdateTest, PlainHttpIsRefusedForFeedRedirectAndPackage) {
    test::TestServer plain(test::TestServer::Scheme::http);
    const std::string package = "package";
    plain.answer("/appcast.xml",
                 {200, makeFeed({{"11", "1.1", server.url("/pkg.deb"), package.size(), key.sign(package)}})});
    plain.answer("/pkg.deb", {200, package});

    // A stored feed setting takes precedence over the bundle's address, as FeedAddressRules shows,
    // so setting it points the check elsewhere.
    settings->setString(settings::kUpdateFeedURL, plain.url("/appcast.xml"));
    check();
    EXPECT_EQ(lastOutcome(), CheckOutcome::failed);

    server.answer("/moved.xml", {302, "", "text/plain", {{"Location", plain.url("/appcast.xml")}}});
    settings->setString(settings::kUpdateFeedURL, server.url("/moved.xml"));
    check();
    EXPECT_EQ(lastOutcome(), CheckOutcome::failed);

    server.answer("/appcast.xml",
                  {200, makeFeed({{"11", "1.1", plain.url("/pkg.deb"), package.size(), key.sign(package)}})});
    settings->setString(settings::kUpdateFeedURL, server.url("/appcast.xml"));
    check();
    EXPECT_EQ(lastOutcome(), CheckOutcome::failed);

    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(ui.offers.empty());
}

TEST_F(SelfUpdateTest, FollowsHttpsRedirects) {
    const std::string package = "package";
    publish(package, key.sign(package));
    // The relative Location resolves against the HTTPS server, so the redirect stays on HTTPS and
    // the update completes.
    server.answer("/moved.xml", {301, "", "text/plain", {{"Location", "/appcast.xml"}}});
    settings->setString(settings::kUpdateFeedURL, server.url("/moved.xml"));
    check();
    EXPECT_EQ(lastOutcome(), CheckOutcome::openedForInstallation);
}

TEST_F(SelfUpdateTest, NoPublicKeyOffersNothing) {
    // An empty SUPublicEDKey makes the check fail before any offer is made.
    writeBundle({{"SUPublicEDKey", ""}});
    publish("p", key.sign("p"));
    check();
    EXPECT_EQ(lastOutcome(), CheckOutcome::failed);
    EXPECT_TRUE(ui.offers.empty());
}

// With APPIMAGE pointing at a file, the verified package replaces that file instead of being
// opened: it gets the package's bytes and mode 0755.
TEST_F(SelfUpdateTest, ReplacesTheRunningAppImage) {
    const std::filesystem::path appImage = dir.path() / "Demo.AppImage";
    std::ofstream(appImage) << "old image";
    setenv("APPIMAGE", appImage.c_str(), 1);
    const std::string package(70000, 'n');
    publish(package, key.sign(package));
    check();
    EXPECT_EQ(lastOutcome(), CheckOutcome::installed) << ui.finished.back().detail;
    EXPECT_TRUE(ui.openedPackages.empty());
    EXPECT_EQ(readFile(appImage).value_or(""), package);
    struct stat info {};
    ASSERT_EQ(::stat(appImage.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    // No temporary image is left beside it, and the download is gone.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        // The name Demo.AppImage does not contain ".Demo.AppImage", so only a dot-prefixed
        // temporary name beside it would match.
        EXPECT_EQ(entry.path().filename().string().find(".Demo.AppImage"), std::string::npos) << entry.path();
    }
    EXPECT_TRUE(downloadsEmpty());
}

TEST_F(SelfUpdateTest, EachStartUpAndMenuNotificationStartsOneCheck) {
    // Feed version 9 is older than the build, so each check ends upToDate without downloading
    // anything.
    publish("p", key.sign("p"), "9");
    const std::pair<const char*, CheckOrigin> posts[] = {{kWebViewDidCompleteInitialization, CheckOrigin::startUp},
                                                         {kMenuUpdateClicked, CheckOrigin::userRequest},
                                                         {kWebViewDidCompleteInitialization, CheckOrigin::startUp}};
    int expectedHits = 0;
    for (const auto& [name, origin] : posts) {
        const size_t before = ui.finished.size();
        center.post(name);
        ASSERT_TRUE(mainqueue::runUntil([&] { return ui.finished.size() > before; }, 10s));
        EXPECT_EQ(ui.finished.back().origin, origin);
        // Each post must add exactly one feed request, so the count rises 1, 2, 3.
        EXPECT_EQ(server.hits("/appcast.xml"), ++expectedHits);
    }
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_FALSE(manager->shouldAskPermissionToCheckAutomatically());
}

// While the quiet start-up check runs, the user's request waits and is answered afterwards
// (once, however often it was asked), unless the start-up check put an update before the user.
// Every other check asked for during a running one is dropped.
TEST_F(SelfUpdateTest, ChecksAskedForDuringAnotherCheck) {
    using Origins = std::vector<CheckOrigin>;
    const CheckOrigin startUp = CheckOrigin::startUp, user = CheckOrigin::userRequest;
    struct Case {
        const char* label;
        const char* feedVersion;  // "9" is older than the running build, "11" newer
        Origins asked;
        Origins answered;
    } cases[] = {
        {"a user request waits for the start-up check", "9", {startUp, user}, {startUp, user}},
        {"and waits only once", "9", {startUp, user, user}, {startUp, user}},
        {"a second start-up check is dropped", "9", {startUp, startUp}, {startUp}},
        {"a second user request is dropped", "9", {user, user}, {user}},
        {"the start-up check's offer answers the waiting request", "11", {startUp, user}, {startUp}},
    };
    // Consent is off, so the case with version 11 ends at a declined offer without downloading.
    ui.consentToUpdate = false;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        // A fresh bundle and manager for each case, so no waiting request carries over from the
        // previous case.
        writeBundle({});
        ui.finished.clear();
        ui.offers.clear();
        publish("p", key.sign("p"), testCase.feedVersion);
        const int hitsBefore = server.hits("/appcast.xml");
        for (const auto origin : testCase.asked) manager->checkForUpdates(origin);
        // It waits for the expected reports, then for isChecking to clear, then drains the queue
        // for 200ms. This gives a check that should have been dropped time to show up before the
        // origins are compared.
        ASSERT_TRUE(mainqueue::runUntil([&] { return ui.finished.size() >= testCase.answered.size(); }, 10s));
        ASSERT_TRUE(mainqueue::runUntil([&] { return !manager->isChecking(); }, 10s));
        test::drainMainQueue(200ms);
        Origins answered;
        for (const auto& finished : ui.finished) answered.push_back(finished.origin);
        EXPECT_EQ(answered, testCase.answered);
        // Feed requests must equal answered checks, so a dropped request fetches nothing.
        EXPECT_EQ(server.hits("/appcast.xml") - hitsBefore, static_cast<int>(testCase.answered.size()));
    }
}

TEST_F(SelfUpdateTest, FeedAddressRules) {
    struct Case {
        std::optional<std::string> stored;
        std::string info;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"https://e.org/app%20cast.xml", "https://other.org/x", "https://e.org/app%20cast.xml"},
        {std::nullopt, "https://e.org/app%20cast.xml", "https://e.org/app cast.xml"},
        {std::nullopt, "https%3A%2F%2Fe.org%2Ffeed", "https://e.org/feed"},
        {std::nullopt, "https://e.org/%zz", std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        writeBundle({{"VEQC_UPDATE_FEED_URL", c.info}});
        // The setting is removed explicitly, so a value left from the previous case cannot hide
        // the bundle's.
        if (c.stored)
            settings->setString(settings::kUpdateFeedURL, *c.stored);
        else
            settings->remove(settings::kUpdateFeedURL);
        EXPECT_EQ(feedAddress(*bundle, *settings), c.expected) << c.info;
    }
}

}  // namespace
}  // namespace pp
