#pragma once

// Prints the page: `window.print` posts "VQPrintNotification"; the manager fetches the page's
// HTML, lays it out in an off-screen web view against the web app's own files and runs the
// print operation with the system print dialog. Main thread only.
//
// In test mode, with the environment variable PASSEPARTOUT_PRINT_TO_FILE set to a path, the document
// is printed to that PDF file without a dialog (testPrintFile).

#include "base/GObjectPtr.h"
#include "base/Liveness.h"
#include "base/NotificationCenter.h"
#include "core/bridge/ScriptHandler.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <string>
#include <vector>

namespace pp::app {

class PrintManager {
public:
    PrintManager(JSScriptHandler& page, WebKitNetworkSession* session, std::function<std::string()> baseURL,
                 std::function<GtkWindow*()> parentWindow);
    ~PrintManager();
    PrintManager(const PrintManager&) = delete;
    PrintManager& operator=(const PrintManager&) = delete;

    void printOrder();

    // Calls `done` once no print job runs: at once when none does, else when the last one ends
    // (printed, failed or cancelled). A job counts from the print order on.
    void whenNoJobRuns(std::function<void()> done);

private:
    void jobEnded();
    void showPrintOfferMenu(const std::optional<nlohmann::json>& result);
    struct PrintJob;
    void print(PrintJob* job);

    JSScriptHandler& m_page;
    WebKitNetworkSession* m_session;
    std::function<std::string()> m_baseURL;
    std::function<GtkWindow*()> m_parentWindow;
    NotificationCenter::Token m_observer;
    GObjectPtr<GtkPrintSettings> m_printSettings;
    int m_jobsInFlight = 0;
    std::vector<std::function<void()>> m_idleWaiters;
    Liveness m_liveness;
};

}  // namespace pp::app
