// Request targets as a client may send them: splitting, percent decoding, the first path
// component and byte ranges must never crash, and what they give must keep their promises.

#include "core/server/RequestRouting.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace pp::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first line is the target, the rest a "Range" header.
    const auto lineEnd = input.find('\n');
    const std::string_view target = input.substr(0, lineEnd);
    const std::string_view range = lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);

    const SplitTarget split = splitTarget(target);
    if (split.path.size() + (split.query.data() ? split.query.size() + 1 : 0) > target.size()) std::abort();
    if (split.path.find('?') != std::string_view::npos) std::abort();

    if (auto decoded = percentDecodePath(split.path)) {
        if (decoded->find('\0') != std::string::npos) std::abort();
        if (decoded->size() > split.path.size()) std::abort();
        if (auto route = routeOf(*decoded)) {
            if (route->component.empty() || route->component.find('/') != std::string_view::npos) std::abort();
            if (!route->rest.empty() && route->rest.front() != '/') std::abort();
            if (1 + route->component.size() + route->rest.size() != decoded->size()) std::abort();
        }
        const std::filesystem::path root("/srv/root");
        // A path that names ".." can never be judged inside by the plain text comparison.
        const std::filesystem::path candidate = root / std::filesystem::path(*decoded).relative_path();
        if (isInsideDirectory(candidate, root) && candidate.native().compare(0, 10, "/srv/root/") != 0) std::abort();
    }

    for (std::uint64_t fileSize : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, UINT64_MAX}) {
        const ByteRange byteRange = parseByteRange(range, fileSize);
        if (byteRange.kind == ByteRange::Kind::partial) {
            if (byteRange.length == 0 || byteRange.first >= fileSize) std::abort();
            if (byteRange.length > fileSize - byteRange.first) std::abort();
        }
    }
    return 0;
}
