#include "core/general/ModalWebViewRules.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace pp {
namespace {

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
        ASSERT_TRUE(pattern);
        EXPECT_EQ(pattern->matches(testCase.url), testCase.matches);
    }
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
        test::TemporaryDirectory root;
        std::filesystem::create_directories(root.path() / "sync/webapp");
        if (testCase.preferences) {
            std::ofstream(root.path() / "sync/webapp/veq-preferences.json") << *testCase.preferences;
        }
        Bundle bundle(root.path());
        EXPECT_EQ(webAppServerHost(bundle), testCase.host);
    }
}

TEST(ModalWebViewRules, OnlyTheLocalServersCookiesButNotItsSessionCookieAreCopied) {
    EXPECT_TRUE(copiesCookieToServerHost("127.0.0.1", "consent", "pp_session"));
    EXPECT_FALSE(copiesCookieToServerHost("127.0.0.1", "pp_session", "pp_session"));
    EXPECT_FALSE(copiesCookieToServerHost("shop.example", "consent", "pp_session"));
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
        try {
            request = nlohmann::json::parse(testCase.json).get<ModalWebViewRequest>();
        } catch (const nlohmann::json::exception&) {
            decoded = false;
        }
        ASSERT_EQ(decoded, testCase.decodes);
        if (!decoded) continue;
        EXPECT_EQ(request.hasValidURL(), testCase.validURL);
        EXPECT_EQ(request.windowWidth(), testCase.width);
        EXPECT_EQ(request.windowHeight(), testCase.height);
    }
}

}  // namespace
}  // namespace pp
