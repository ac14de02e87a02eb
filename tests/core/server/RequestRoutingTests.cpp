/*
 * Tests the request-path helpers with literal inputs: percent decoding of a URL path, splitting
 * off its first component, exact matching of a cookie in a Cookie header, and whether a path lies
 * inside a directory. Each helper returns a plain value or an optional, so no server or shared
 * state is involved.
 */
#include "core/server/RequestRouting.h"

#include <gtest/gtest.h>

namespace pp::server {
namespace {

TEST(RequestRoutingTest, DecodesPathsAndRefusesBrokenEscapes) {
    // Escapes decode in either hex case, so %2E%2e becomes .. and the path is not normalised
    // afterwards; a plus sign stays a plus rather than becoming a space.
    EXPECT_EQ(percentDecodePath("/a%20b/%2E%2e/c+d").value_or("?"), "/a b/../c+d");
    // A multi-byte escape comes back as raw bytes, here the two bytes of one UTF-8 character.
    EXPECT_EQ(percentDecodePath("/%C3%A9").value_or("?"), "/\xC3\xA9");
    // An escape that is cut short, has non-hex digits or yields a NUL byte fails the whole decode
    // rather than passing the text through.
    for (const char* broken : {"/%", "/%2", "/%zz", "/a%00b", "/%0"}) {
        EXPECT_FALSE(percentDecodePath(broken).has_value()) << broken;
    }
}

TEST(RequestRoutingTest, SplitsTheFirstComponent) {
    struct Case {
        const char* path;
        const char* component;
        const char* rest;
    };
    const Case cases[] = {
        {"/_data/js/app.js", "_data", "/js/app.js"},
        {"/_data", "_data", ""},
        {"/_data/", "_data", "/"},
        {"/_file/Users/a.jpg", "_file", "/Users/a.jpg"},
    };
    for (const auto& testCase : cases) {
        auto route = routeOf(testCase.path);
        ASSERT_TRUE(route.has_value()) << testCase.path;
        EXPECT_EQ(route->component, testCase.component);
        EXPECT_EQ(route->rest, testCase.rest);
    }
    // Only a path with one leading slash and a non-empty first component is routed; the root, an
    // empty path, an empty component as in //x, and a relative path give no route.
    for (const char* declined : {"/", "", "//x", "x/y"}) EXPECT_FALSE(routeOf(declined).has_value()) << declined;
}

TEST(RequestRoutingTest, MatchesTheSessionCookieExactly) {
    EXPECT_TRUE(cookieHeaderContains("pp_session=abc", "pp_session", "abc"));
    EXPECT_TRUE(cookieHeaderContains("a=1; pp_session=abc;b=2", "pp_session", "abc"));
    // Double quotes around the value are stripped before comparing.
    EXPECT_TRUE(cookieHeaderContains("pp_session=\"abc\"", "pp_session", "abc"));
    // The value must match whole, and the name must match whole too, so a longer value, a prefixed
    // name or a bare name without a value never matches.
    EXPECT_FALSE(cookieHeaderContains("pp_session=abcd", "pp_session", "abc"));
    EXPECT_FALSE(cookieHeaderContains("xpp_session=abc", "pp_session", "abc"));
    EXPECT_FALSE(cookieHeaderContains("pp_session", "pp_session", "abc"));
    EXPECT_FALSE(cookieHeaderContains("", "pp_session", "abc"));
}

TEST(RequestRoutingTest, KeepsPathsInsideTheirDirectory) {
    EXPECT_TRUE(isInsideDirectory("/srv/web/a.js", "/srv/web"));
    EXPECT_TRUE(isInsideDirectory("/srv/web/a.js", "/srv/web/"));
    // The directory does not contain itself, and /srv/webby is not inside /srv/web, so the check
    // goes by path component rather than string prefix.
    EXPECT_FALSE(isInsideDirectory("/srv/web", "/srv/web"));
    EXPECT_FALSE(isInsideDirectory("/srv/webby/a.js", "/srv/web"));
    EXPECT_FALSE(isInsideDirectory("/etc/passwd", "/srv/web"));
    // An empty directory contains nothing rather than everything.
    EXPECT_FALSE(isInsideDirectory("/etc/passwd", ""));
}

}  // namespace
}  // namespace pp::server
