/*
 * For each download of the session, attaches a Transfer as object data on the WebKitDownload.
 * Signal handlers then drive it through a small state machine: choosing while the save panel is
 * open, then running, and finally cancelled, failed or saved. decide-destination opens the panel.
 * The chosen path starts writing to a hidden .part file beside it and starts a one-second progress
 * timer. finished renames the file into place, shows a toast and sends a DOM event to the
 * download's web view. DownloadManager only connects download-started and copies its Environment
 * into each Transfer.
 */
#include "app/Downloads.h"

#include "app/GtkSupport.h"
#include "base/Log.h"
#include "base/Random.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <system_error>
#include <utility>

namespace pp::app {
namespace {

// Progress is shown once a download has taken this long, and then as often.
constexpr double kProgressEverySeconds = 1.0;

// A lookup that answers the key itself counts as missing, and the fallback text is used instead.
std::string localizedOr(const Bundle* bundle, const std::string& key, const std::string& fallback) {
    if (!bundle) return fallback;
    std::string text = bundle->localized(key);
    return text == key ? fallback : text;
}

// A file name the page suggested, reduced to one plain name: never a path, never hidden.
std::string plainFileName(const char* suggested) {
    // Only the last path component survives. "../x/report.pdf" gives "report.pdf"; a null
    // suggestion gives "" and then "download".
    std::string name = suggested ? std::filesystem::path(suggested).filename().string() : std::string();
    while (!name.empty() && name.front() == '.') name.erase(0, 1);
    // Leading dots are stripped so the file is not hidden: ".bashrc" becomes "bashrc", and "..."
    // becomes empty and then "download".
    return name.empty() ? std::string("download") : name;
}

}  // namespace

// One download from the panel to its end. Owned by its WebKitDownload (object data), so it lives
// exactly as long as the download.
class DownloadManager::Transfer {
public:
    Transfer(WebKitDownload* download, DownloadManager::Environment environment)
        : m_download(download), m_env(std::move(environment)) {}
    // Removing the timer here keeps its callback from running on a deleted transfer.
    ~Transfer() { stopProgressTimer(); }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    static void attach(WebKitDownload* download, DownloadManager::Environment environment) {
        // The raw object is deleted by the destroy notify when the download drops its data, which
        // ties the transfer's lifetime to the download's.
        auto* transfer = new Transfer(download, std::move(environment));
        g_object_set_data_full(
            G_OBJECT(download), "pp-transfer", transfer, +[](gpointer data) { delete static_cast<Transfer*>(data); });
        // Returning TRUE tells WebKit this handler decides the destination; writing starts only
        // when set_destination is called from the panel's answer.
        g_signal_connect(download, "decide-destination",
                         G_CALLBACK(+[](WebKitDownload*, char* suggested, gpointer data) -> gboolean {
                             static_cast<Transfer*>(data)->decideDestination(suggested);
                             return TRUE;
                         }),
                         transfer);
        g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer data) {
                             static_cast<Transfer*>(data)->failed(error);
                         }),
                         transfer);
        // Every outcome passes through finished, so it resolves the final status from whatever was
        // recorded before.
        g_signal_connect(download, "finished",
                         G_CALLBACK(+[](WebKitDownload*, gpointer data) { static_cast<Transfer*>(data)->finished(); }),
                         transfer);
    }

private:
    enum class Status { choosing, running, cancelled, failed, saved };

    void decideDestination(const char* suggested) {
        m_name = plainFileName(suggested);
        log::info("Download of {} asks where to save it", m_name);
        const std::string title = localizedOr(m_env.bundle, "platform.download.title", "Save Download");
        // parentWindow is optional; without it the panel has no parent window.
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(title.c_str(), m_env.parentWindow ? m_env.parentWindow() : nullptr,
                                        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        // An empty folder leaves the panel in its own default folder.
        if (!m_env.downloadsFolder.empty()) {
            auto folder = GObjectPtr<GFile>::adopt(g_file_new_for_path(m_env.downloadsFolder.c_str()));
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.get(), nullptr);
        }
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), m_name.c_str());
        // The panel answers later; the download (and with it this transfer) is kept until then.
        auto download = GObjectPtr<WebKitDownload>::retain(m_download);
        runFileChooser(chooser, [this, download](std::vector<std::filesystem::path> chosen) {
            // If the download already failed or finished while the panel was open, the answer is
            // ignored.
            if (m_status != Status::choosing) return;
            if (chosen.empty()) {
                log::info("Download of {} cancelled in the save panel", m_name);
                // The status is set before cancelling, so the failed signal that may follow is
                // recognised and not reported as a failure.
                m_status = Status::cancelled;
                webkit_download_cancel(download.get());
                return;
            }
            // A save panel answers one path; only the first is used.
            startWriting(chosen.front());
        });
    }

    // WebKit writes to a hidden name beside the chosen file and removes it when the download
    // fails; the chosen file is replaced only by the complete download.
    void startWriting(const std::filesystem::path& chosen) {
        m_chosen = chosen;
        m_name = chosen.filename().string();
        // Example: /home/u/Downloads/a.zip is written as /home/u/Downloads/.a.zip.<random>.part.
        // Being in the same folder, it can later be renamed into place.
        m_partial = chosen.parent_path() / ("." + m_name + "." + randomHex(6) + ".part");
        m_status = Status::running;
        // A download still running after a second shows its progress, every second, also while
        // no data arrives.
        m_progressTimer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(kProgressEverySeconds * 1000),
            +[](gpointer data) -> gboolean {
                // The source keeps firing until stopProgressTimer removes it.
                static_cast<Transfer*>(data)->showProgress();
                return G_SOURCE_CONTINUE;
            },
            this, nullptr);
        // The temporary name is fresh, so no existing file of the user's is replaced.
        webkit_download_set_allow_overwrite(m_download, FALSE);
        webkit_download_set_destination(m_download, m_partial.c_str());
    }

    void stopProgressTimer() {
        // exchange zeroes the id before removing the source, so a second call, such as the
        // destructor's after finished, does nothing.
        if (m_progressTimer != 0) g_source_remove(std::exchange(m_progressTimer, 0U));
    }

    void showProgress() {
        // The timer can still fire between a failure and finished, so the status is checked on
        // each tick.
        if (m_status != Status::running || !m_env.showToast) return;
        const double fraction = webkit_download_get_estimated_progress(m_download);
        std::string text = localizedOr(m_env.bundle, "platform.download.progress", "Downloading") + " " + m_name;
        // A known fraction is shown as a percentage, for example 0.426 as "43 %". An unknown
        // length (0) shows the bytes received, for example 3000000 / 1024 = 2929 KiB.
        if (fraction > 0 && fraction <= 1) {
            text += " " + std::to_string(static_cast<int>(std::lround(fraction * 100))) + " %";
        } else {
            text += " " + std::to_string(webkit_download_get_received_data_length(m_download) / 1024) + " KiB";
        }
        log::debug("Download progress: {}", text);
        // The toast lasts 2 s while the timer ticks every second, so the text stays up and each
        // tick replaces it.
        m_env.showToast(text, 2);
    }

    void failed(GError* error) {
        // Cancelling in the panel makes WebKit fail the download; that outcome was already
        // recorded.
        if (m_status == Status::cancelled) return;
        log::warning("Download of {} failed: {}", m_name, error ? error->message : "unknown error");
        m_status = Status::failed;
    }

    void finished() {
        stopProgressTimer();
        if (m_status == Status::running) {
            std::error_code code;
            // On success the complete file replaces the chosen one; on error the partial file is
            // deleted so no hidden leftover remains.
            std::filesystem::rename(m_partial, m_chosen, code);
            if (code) {
                log::error("Download of {}: cannot move it into place: {}", m_name, code.message());
                std::filesystem::remove(m_partial, code);
                m_status = Status::failed;
            } else {
                log::info("Downloaded {}", m_chosen.string());
                m_status = Status::saved;
            }
        }
        // A download that ends while the panel is still open is reported as failed; the panel's
        // later answer is then ignored.
        if (m_status == Status::choosing) m_status = Status::failed;
        // A cancelled download shows no toast, because the user caused it.
        if (m_env.showToast) {
            if (m_status == Status::saved) {
                m_env.showToast(localizedOr(m_env.bundle, "platform.download.saved", "Saved") + " " + m_name, 3);
            } else if (m_status == Status::failed) {
                m_env.showToast(
                    localizedOr(m_env.bundle, "platform.download.failed", "Download failed:") + " " + m_name, 4);
            }
        }
        tellPage();
    }

    // A download without a web view raises no event.
    void tellPage() {
        WebKitWebView* view = webkit_download_get_web_view(m_download);
        if (!view) return;
        nlohmann::json detail = {{"name", m_name}};
        // Here the status is always saved, cancelled or failed, because finished has resolved
        // running and choosing.
        detail["status"] = m_status == Status::saved ? "saved" : m_status == Status::cancelled ? "cancelled" : "failed";
        if (m_status == Status::saved) detail["path"] = m_chosen.string();
        // The replace handler turns invalid UTF-8 in the name into replacement characters instead
        // of throwing; the JSON is a valid JavaScript object literal.
        const std::string script = "window.dispatchEvent(new CustomEvent('passepartout-download', {detail: " +
                                   detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}));";
        // The result is not awaited; there is no callback.
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    WebKitDownload* m_download;  // owns this transfer
    DownloadManager::Environment m_env;
    Status m_status = Status::choosing;
    std::string m_name;
    std::filesystem::path m_chosen;
    std::filesystem::path m_partial;
    guint m_progressTimer = 0;
};

DownloadManager::DownloadManager(WebKitNetworkSession* session, Environment environment)
    : m_session(GObjectPtr<WebKitNetworkSession>::retain(session)), m_env(std::move(environment)) {
    g_signal_connect(m_session.get(), "download-started",
                     G_CALLBACK(+[](WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
                         static_cast<DownloadManager*>(data)->onDownloadStarted(download);
                     }),
                     this);
}

DownloadManager::~DownloadManager() {
    // Disconnecting keeps later download-started signals from reaching a destroyed manager;
    // running transfers hold their own copies of the environment.
    g_signal_handlers_disconnect_by_data(m_session.get(), this);
}

std::filesystem::path DownloadManager::defaultDownloadsFolder() {
    // The XDG download directory can be unset, in which case ~/Downloads is used.
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return folder;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

void DownloadManager::onDownloadStarted(WebKitDownload* download) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // Blob and data addresses are long and say nothing; the scheme is enough for the log.
    std::string shown = uri ? uri : "";
    if (shown.rfind("http", 0) != 0) shown = shown.substr(0, shown.find(':'));
    log::info("Download started: {}", shown);
    // Each transfer gets its own copy of the environment.
    Transfer::attach(download, m_env);
}

}  // namespace pp::app
