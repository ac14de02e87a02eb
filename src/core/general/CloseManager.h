#pragma once

// Decides whether the application may end. The user's close and quit commands only reach the
// page's close-request handlers; the application ends when the page calls "closeApplication" or
// the quit alert is confirmed. Main thread only.

#include <cstdint>
#include <functional>
#include <map>

namespace pp {

class CloseManager {
public:
    using Handler = std::function<void()>;

    // Set once by "closeApplication" or the quit alert; never cleared.
    bool reallyClose = false;
    std::map<int64_t, Handler> closeHandlers;

    // Calls every registered handler once. With no handler nothing happens.
    void requestClose();
};

}  // namespace pp
