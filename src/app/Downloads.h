#pragma once

// Every download of the web views (links with `download`, blob and data addresses, attachments,
// the context menu's save entries) asks the user where to save it with the save panel (the
// suggested name in the Downloads folder). The file is written beside the chosen one under a
// hidden temporary name and moved into place only once it is complete, so a cancelled or failed
// download never touches a file of the user's, and a file is replaced only when the user chose it
// in the panel (which asks before it replaces one). A long download shows its progress in the
// heads-up text; its end is shown there too, and the page that started it receives the DOM event
// "passepartout-download" on `window` with `detail` {name, path?, status: "saved" | "cancelled" |
// "failed"}. Main thread.

#include "base/Bundle.h"
#include "base/GObjectPtr.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <functional>
#include <string>

namespace pp::app {

class DownloadManager {
public:
    struct Environment {
        const Bundle* bundle = nullptr;
        // The window the save panel belongs to.
        std::function<GtkWindow*()> parentWindow;
        // Shows a heads-up text for about `seconds`.
        std::function<void(const std::string& text, double seconds)> showToast;
        // The folder the panel opens in.
        std::filesystem::path downloadsFolder;
    };

    // Takes over the downloads of every web view of `session`.
    DownloadManager(WebKitNetworkSession* session, Environment environment);
    ~DownloadManager();
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // The user's Downloads folder (XDG), else ~/Downloads.
    static std::filesystem::path defaultDownloadsFolder();

private:
    class Transfer;
    void onDownloadStarted(WebKitDownload* download);

    GObjectPtr<WebKitNetworkSession> m_session;
    Environment m_env;
};

}  // namespace pp::app
