/*
 * Pure parsing helpers behind the local server's request checks: splitting a target,
 * percent-decoding and routing its path, resolving one "Range" header against a size, finding the
 * session cookie in a "Cookie" header and testing directory containment. They keep no state, and
 * the string_views they return point into the caller's text, so they live only as long as that
 * text.
 */
#include "core/server/RequestRouting.h"

#include "base/Text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace pp::server {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Accepts digits only: a sign, a blank or a value above 2^64-1 makes from_chars fail, and
// parseByteRange then treats the header as not understood.
std::optional<std::uint64_t> parseNumber(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

// Only the first "?" splits: "/a?b?c" gives path "/a" and query "b?c".
SplitTarget splitTarget(std::string_view target) {
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return {target, {}};
    return {target.substr(0, mark), target.substr(mark + 1)};
}

std::optional<std::string> percentDecodePath(std::string_view escaped) {
    std::string decoded;
    decoded.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        char c = escaped[i];
        if (c == '%') {
            // An escape needs two more characters; a trailing "%4" is refused instead of read past
            // the end.
            if (i + 2 >= escaped.size()) return std::nullopt;
            const int high = hexValue(escaped[i + 1]);
            const int low = hexValue(escaped[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // Tested after decoding, so both a raw NUL and "%00" are refused.
        if (c == '\0') return std::nullopt;
        decoded.push_back(c);
    }
    return decoded;
}

std::optional<Route> routeOf(std::string_view decodedPath) {
    if (decodedPath.size() < 2 || decodedPath.front() != '/') return std::nullopt;
    const auto end = decodedPath.find('/', 1);
    // For "/_data/js" the next "/" is at 6, so the component is the 5 characters "_data" and the
    // rest is "/js"; without a second "/", everything after the first is the component.
    const std::string_view component = decodedPath.substr(1, end == std::string_view::npos ? end : end - 1);
    if (component.empty()) return std::nullopt;
    return Route{component, decodedPath.substr(component.size() + 1)};
}

ByteRange parseByteRange(std::string_view header, std::uint64_t size) {
    header = trimmed(header);
    constexpr std::string_view kUnit = "bytes=";
    // Each {} below has kind whole, so the caller serves the entire file; the unit matches in any
    // letter case.
    if (header.size() < kUnit.size()) return {};
    for (std::size_t i = 0; i < kUnit.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(header[i])) != kUnit[i]) return {};
    }
    const std::string_view rangeText = trimmed(header.substr(kUnit.size()));
    if (rangeText.find(',') != std::string_view::npos) return {};
    const auto dash = rangeText.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view firstText = trimmed(rangeText.substr(0, dash));
    const std::string_view lastText = trimmed(rangeText.substr(dash + 1));

    ByteRange range;
    // With size 1000, "bytes=-200" gives first 800, length 200; "-5000" is clipped to all 1000
    // bytes; "-0" or an empty file is unsatisfiable.
    if (firstText.empty()) {
        // "-n": the last n bytes.
        const auto suffix = parseNumber(lastText);
        if (!suffix) return {};
        if (*suffix == 0 || size == 0) return {ByteRange::Kind::unsatisfiable, 0, 0};
        range.length = std::min(*suffix, size);
        range.first = size - range.length;
    } else {
        const auto first = parseNumber(firstText);
        if (!first) return {};
        std::optional<std::uint64_t> last;
        if (!lastText.empty()) {
            last = parseNumber(lastText);
            if (!last || *last < *first) return {};
        }
        // Checked before size - 1 is formed, so size 0 never wraps; "bytes=1000-" on 1000 bytes is
        // unsatisfiable.
        if (*first >= size) return {ByteRange::Kind::unsatisfiable, 0, 0};
        // "bytes=900-5000" on 1000 bytes is clipped to first 900, length 100; "bytes=500-" gives
        // length 500.
        const std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
        range.first = *first;
        range.length = end - *first + 1;
    }
    range.kind = ByteRange::Kind::partial;
    return range;
}

std::optional<CookiePair> parseCookiePair(std::string_view piece) {
    piece = trimmed(piece);
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view value = trimmed(piece.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return CookiePair{trimmed(piece.substr(0, equals)), value};
}

// Any piece with exactly this name (case counts) and this value is enough, so a second cookie of
// that name cannot hide the right one; pieces without "=" are skipped.
bool cookieHeaderContains(std::string_view header, std::string_view name, std::string_view value) {
    while (!header.empty()) {
        const auto separator = header.find(';');
        const auto pair = parseCookiePair(header.substr(0, separator));
        header = separator == std::string_view::npos ? std::string_view() : header.substr(separator + 1);
        if (!pair || pair->name != name) continue;
        if (equalsInConstantTime(pair->value, value)) return true;
    }
    return false;
}

// Unlike cookieHeaderContains, names compare ignoring ASCII case.
bool cookiePieceIsNamed(std::string_view piece, std::string_view name) {
    const auto pair = parseCookiePair(piece);
    if (!pair || pair->name.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(pair->name[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

bool isInsideDirectory(const std::filesystem::path& canonicalPath, const std::filesystem::path& canonicalDirectory) {
    const std::string& path = canonicalPath.native();
    std::string directory = canonicalDirectory.native();
    if (directory.empty()) return false;
    // The added "/" keeps siblings out: "/srv/web2/a" is not inside "/srv/web"; the size test
    // excludes the directory itself.
    if (directory.back() != '/') directory.push_back('/');
    return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0;
}

}  // namespace pp::server
