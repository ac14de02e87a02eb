/*
 * Tests the rules behind the modal web view window, each as a table of cases under SCOPED_TRACE so
 * a failing row is named. Compiled URL patterns are checked for where and how they match. The
 * server host is read from a preferences file in a bundle, a rule picks which cookies are copied
 * to that host, and another decides which addresses may open the window. Finally the page's JSON
 * "open" request is decoded and its window size kept in bounds.
 */
#include "core/general/ModalWebViewRules.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace pp {
namespace {

// The rows show that a pattern is searched anywhere in the URL rather than matched whole, and that
// case is ignored on both the pattern and the URL side. A leading "^" still anchors at the start,
// so a wanted address hidden in another host's query string does not match.
TEST(ModalWebViewRules, PatternsMatchAnywhereWithoutRegardToCase) {
    struct Case {
        const char* pattern;
        const char* url;
        bool matches;
    };
    const Case cases[] = {
        {"signed-in", "https://shop.example/account/signed-in.html", true},
        {"SIGNED-IN", "https://shop.example/account/Signed-In.html", true},
        {"^https://shop\\.example/done", "https://shop.example/done?x=1", true},
        {"^https://shop\\.example/done", "https://evil.example/?https://shop.example/done", false},
        {"signed-in", "https://shop.example/signin.html", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.pattern) + " / " + testCase.url);
        auto pattern = UrlPattern::compile(testCase.pattern);
        // ASSERT rather than EXPECT, so matches() is never called through an empty result when a
        // row's pattern fails to compile.
        ASSERT_TRUE(pattern);
        EXPECT_EQ(pattern->matches(testCase.url), testCase.matches);
    }
    // An unclosed group and an unterminated bracket are not valid patterns, so compile returns an
    // empty result instead of throwing.
    EXPECT_FALSE(UrlPattern::compile("("));
    EXPECT_FALSE(UrlPattern::compile("[a-"));
}

TEST(ModalWebViewRules, TheServerHostComesFromThePreferences) {
    struct Case {
        const char* name;
        std::optional<std::string> preferences;  // none: no file
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"no file", std::nullopt, std::nullopt},
        {"not JSON", "{", std::nullopt},
        {"no ovk", R"({"other": {"baseUrl": "https://a.example/"}})", std::nullopt},
        {"ovk not an object", R"({"ovk": "https://a.example/"})", std::nullopt},
        {"baseUrl not text", R"({"ovk": {"baseUrl": 7}})", std::nullopt},
        {"baseUrl without host", R"({"ovk": {"baseUrl": "not a url"}})", std::nullopt},
        {"host", R"({"ovk": {"baseUrl": "https://api.shop.example:8443/v2/"}})", "api.shop.example"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each row gets a fresh directory, so a file written for one case never leaks into the
        // next.
        test::TemporaryDirectory root;
        // The directory is created even for the "no file" row, so that row tests a missing file
        // and not a missing folder.
        std::filesystem::create_directories(root.path() / "sync/webapp");
        if (testCase.preferences) {
            std::ofstream(root.path() / "sync/webapp/veq-preferences.json") << *testCase.preferences;
        }
        Bundle bundle(root.path());
        EXPECT_EQ(webAppServerHost(bundle), testCase.host);
    }
}

// The first two arguments are the cookie's host and name; the last two are the server host and its
// session cookie name. A cookie is copied only when its host equals the server host exactly and
// its name differs from the session cookie's name.
TEST(ModalWebViewRules, OnlyTheLocalServersCookiesButNotItsSessionCookieAreCopied) {
    EXPECT_TRUE(copiesCookieToServerHost("127.34.5.6", "consent", "127.34.5.6", "pp_session"));
    EXPECT_FALSE(copiesCookieToServerHost("127.34.5.6", "pp_session", "127.34.5.6", "pp_session"));
    EXPECT_FALSE(copiesCookieToServerHost("shop.example", "consent", "127.34.5.6", "pp_session"));
    // Another local service's cookies are not the local server's.
    EXPECT_FALSE(copiesCookieToServerHost("127.0.0.1", "consent", "127.34.5.6", "pp_session"));
    // With an empty server host nothing is copied, not even a loopback cookie.
    EXPECT_FALSE(copiesCookieToServerHost("127.0.0.1", "consent", "", "pp_session"));
}

// The window is for sign-in pages: https, or plain http to this machine. A file address would let
// the page learn which files exist (and show them); custom schemes would start handlers.
TEST(ModalWebViewRules, OnlyHttpsAndLoopbackHttpAddressesOpenTheWindow) {
    struct Case {
        const char* url;
        bool opens;
    };
    const Case cases[] = {
        {"https://shop.example/login", true},
        {"HTTPS://Shop.Example/login", true},
        {"http://shop.example/login", false},
        {"http://127.0.0.1:8080/signin.html", true},
        {"http://127.44.3.2/signin.html", true},
        {"http://localhost:9000/", true},
        {"http://[::1]:9000/", true},
        {"http://10.0.0.1/", false},
        {"http://127.0.0.1.evil.example/", false},
        {"file:///etc/passwd", false},
        {"file:///home/user/missing.html", false},
        {"FILE:///etc/passwd", false},
        {"smb://server/share", false},
        {"custom-app://open?x=1", false},
        {"javascript:alert(1)", false},
        {"data:text/html,hello", false},
        {"https:///no-host", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.url);
        ModalWebViewRequest request;
        request.url = testCase.url;
        EXPECT_EQ(request.hasValidURL(), testCase.opens);
    }
}

// The "open" argument as the page sends it: sizes must be numbers and are kept within the
// window's bounds; an address the window may not open is told apart from a malformed argument.
TEST(ModalWebViewRules, OpenRequestsDecodeAndKeepTheWindowInBounds) {
    struct Case {
        const char* json;
        bool decodes;
        bool validURL;
        int width;
        int height;
    };
    // The second row shows the clamping: a width of 20 is raised to 100 and a height of 200000 is
    // lowered to 10000. The third row decodes although its URL is invalid, so decoding and URL
    // checking are separate steps. A width given as text, or a missing "regex", makes decoding
    // throw.
    const Case cases[] = {
        {R"({"url":"https://shop.example/login","regex":"done","width":640,"height":480})", true, true, 640, 480},
        {R"({"url":"https://shop.example/","regex":"x","width":20,"height":200000})", true, true, 100, 10000},
        {R"({"url":"not a url","regex":"x","width":640,"height":480})", true, false, 640, 480},
        {R"({"url":"https://shop.example/","regex":"x","width":"640","height":480})", false, false, 0, 0},
        {R"({"url":"https://shop.example/","width":640,"height":480})", false, false, 0, 0},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.json);
        ModalWebViewRequest request;
        bool decoded = true;
        // Decoding goes through nlohmann's get<>, so a wrong type or a missing key surfaces as a
        // json::exception caught below.
        try {
            request = nlohmann::json::parse(testCase.json).get<ModalWebViewRequest>();
        } catch (const nlohmann::json::exception&) {
            decoded = false;
        }
        ASSERT_EQ(decoded, testCase.decodes);
        // Rows that fail to decode have no request to check, so their expected URL flag and sizes
        // are never compared.
        if (!decoded) continue;
        EXPECT_EQ(request.hasValidURL(), testCase.validURL);
        EXPECT_EQ(request.windowWidth(), testCase.width);
        EXPECT_EQ(request.windowHeight(), testCase.height);
    }
}

}  // namespace
}  // namespace pp
