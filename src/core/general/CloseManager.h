#pragma once

// Decides whether the application may end. The user's close and quit commands only reach the
// page's close-request handlers; the application ends when the page calls "closeApplication" or
// the quit alert is confirmed. A page that cannot take part must not trap the user, though: with no
// handler registered, or when the page has not asked to close within `answerTimeout` of a request
// and no longer responds at all, the close manager quits by itself through `fallbackQuit`. A page
// that still responds is never ended behind the user's back (it may be asking them something).
// Main thread only.

#include "base/Liveness.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

namespace pp {

class CloseManager {
public:
    using Handler = std::function<void()>;

    static constexpr std::chrono::milliseconds kDefaultAnswerTimeout{5000};

    // Set once by "closeApplication" or the quit alert; never cleared.
    bool reallyClose = false;
    std::map<int64_t, Handler> closeHandlers;

    // Ends the application the way a granted termination does (the web data saved first). Without
    // it a request the page does not answer changes nothing.
    std::function<void()> fallbackQuit;
    // Whether the page's process still responds; without it a page that does not answer in time
    // is taken for one that cannot.
    std::function<bool()> pageResponds;
    // How long the page has to ask for the end after a close request.
    std::chrono::milliseconds answerTimeout = kDefaultAnswerTimeout;

    // Calls every registered handler once and gives the page `answerTimeout` to ask for the end;
    // with no handler it quits through `fallbackQuit` at once.
    void requestClose();

private:
    bool m_waitingForAnswer = false;
    Liveness m_liveness;
};

}  // namespace pp
