#pragma once

// Small pure helpers of the local web server: target splitting, percent decoding, the first path
// component, byte ranges, cookie matching and the directory containment check. Any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pp::server {

struct SplitTarget {
    std::string_view path;   // still escaped
    std::string_view query;  // without its "?"
};
SplitTarget splitTarget(std::string_view target);

// Decodes %XX escapes ("+" stays as it is in a path). None for a broken escape or a NUL byte,
// which no file name may hold.
std::optional<std::string> percentDecodePath(std::string_view escaped);

// The first component of an absolute path ("_data" for "/_data/js/app.js") and the rest after it
// ("/js/app.js"; empty for "/_data"). None when the path has no first component ("/").
struct Route {
    std::string_view component;
    std::string_view rest;
};
std::optional<Route> routeOf(std::string_view decodedPath);

// One byte range of a "Range" header resolved against a size.
struct ByteRange {
    enum class Kind { whole, partial, unsatisfiable };
    Kind kind = Kind::whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};
// A single range "bytes=a-b", "bytes=a-" or "bytes=-n". Headers we do not understand (several
// ranges, other units, bad syntax) are ignored and give the whole file, as HTTP allows.
ByteRange parseByteRange(std::string_view header, std::uint64_t size);

// One ";"-separated piece of a "Cookie" header as the session check reads it: the name before
// the first "=" and the value after it, blanks around both trimmed, a quoted value unquoted.
// None for a piece without "=".
struct CookiePair {
    std::string_view name;
    std::string_view value;
};
std::optional<CookiePair> parseCookiePair(std::string_view piece);

// Whether a "Cookie" header value holds the pair name=value.
bool cookieHeaderContains(std::string_view header, std::string_view name, std::string_view value);

// Whether a cookie piece ("name=value" as it would stand in a "Cookie" header) carries the name
// `name` in any spelling the check above could take for it: blanks around it, any case.
bool cookiePieceIsNamed(std::string_view piece, std::string_view name);

// Whether the canonical path lies strictly inside the canonical directory.
bool isInsideDirectory(const std::filesystem::path& canonicalPath, const std::filesystem::path& canonicalDirectory);

}  // namespace pp::server
