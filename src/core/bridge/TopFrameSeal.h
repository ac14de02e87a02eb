#pragma once

// Keeps the bridge to the container's own top frame. WebKit offers the "allMessages" handler to
// every frame of the page, third-party frames included, and a message does not say which frame
// posted it. So a script injected into the top frame only, before any of the page's own, seals the
// handler there: every message it posts carries a per-run secret in front. A frame of another
// origin cannot read the top frame's scripts or variables, so its messages come without the
// secret and are dropped. The secret never leaves the process and the injected script.
//
// Any thread; the seal does not change after construction.

#include <optional>
#include <string>
#include <string_view>

namespace pp {

class TopFrameSeal {
public:
    // A seal with a fresh random secret.
    TopFrameSeal();

    // The script for the top frame, injected at document start ahead of the bridge scripts. It
    // makes the handler's postMessage send JSON text (objects are turned into JSON) behind the
    // secret.
    std::string script() const;

    // The message text without the secret when `posted` carries it; none otherwise.
    std::optional<std::string_view> open(std::string_view posted) const;

private:
    std::string m_secret;
};

}  // namespace pp
