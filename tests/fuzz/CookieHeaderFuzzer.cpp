// "Cookie" headers as the page (or a site through it) may shape them: whatever the proxy forwards
// after taking the session cookie out must never pass the local server's session check again.

#include "core/proxy/AjaxProxy.h"
#include "core/server/RequestRouting.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace pp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string header(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view kName = "pp_session";

    // Every value that the header carries under the session cookie's name, in any spelling.
    std::string_view rest = header;
    while (true) {
        const auto separator = rest.find(';');
        const std::string_view piece = rest.substr(0, separator);
        if (auto pair = server::parseCookiePair(piece)) {
            if (pair->name.size() > piece.size() || pair->value.size() > piece.size()) std::abort();
            const bool named = server::cookiePieceIsNamed(piece, kName);
            const std::string value(pair->value);
            if (named) {
                const auto forwarded = cookieHeaderWithout(header, std::string(kName));
                if (forwarded && server::cookieHeaderContains(*forwarded, kName, value)) std::abort();
            }
        }
        if (separator == std::string_view::npos) break;
        rest.remove_prefix(separator + 1);
    }
    if (auto forwarded = cookieHeaderWithout(header, std::string(kName))) {
        // Taking the cookie out twice changes nothing more.
        if (cookieHeaderWithout(*forwarded, std::string(kName)) != forwarded) std::abort();
    }
    return 0;
}
