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

// Whether a "Cookie" header value holds the pair name=value.
bool cookieHeaderContains(std::string_view header, std::string_view name, std::string_view value);

// Whether the canonical path lies strictly inside the canonical directory.
bool isInsideDirectory(const std::filesystem::path& canonicalPath, const std::filesystem::path& canonicalDirectory);

}  // namespace pp::server
