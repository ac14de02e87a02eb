/*
 * Shows the updater's and crash reporter's GTK alerts and its progress window. Each alert is built
 * by makeAlert, given its buttons and shown by present, which stores a PendingAnswer on the
 * dialog: onResponse calls it with the pressed button, and the stored data's destroy notify calls
 * it with GTK_RESPONSE_DELETE_EVENT when no button answered. Since PendingAnswer empties its
 * function on the first call, each answer runs at most once. One progress window, made on first
 * use, follows both the download and the installation, and closeProgress tears it down.
 * finishCheck maps a check's outcome to an alert and stays quiet for up-to-date and failed checks
 * that the user did not start.
 */
#include "app/SelfUpdateDialogs.h"

#include "app/GtkSupport.h"
#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/TestPanels.h"

#include <gio/gio.h>

#include <algorithm>
#include <utility>

namespace pp::app {
namespace {

// Positive ids, apart from GTK's negative predefined responses: the first button declines or
// defers, the second accepts.
enum Response { kResponseFirst = 1, kResponseSecond = 2 };

// The answer of one dialog, called exactly once: with the pressed button, or as a refusal when
// the dialog goes away without one (closed by the window manager, or the application ending).
struct PendingAnswer {
    std::function<void(int response)> answer;
    // std::exchange leaves `answer` empty before the call, so a second call does nothing.
    void call(int response) {
        if (auto once = std::exchange(answer, nullptr)) once(response);
    }
};

// Runs when the dialog drops its "pp-answer" data; an answer already given by a button is not
// called again.
void destroyPendingAnswer(gpointer data) {
    auto* pending = static_cast<PendingAnswer*>(data);
    pending->call(GTK_RESPONSE_DELETE_EVENT);
    delete pending;
}

// No user data is connected; the answer is read from the dialog itself. Destroying the dialog
// afterwards frees that data.
void onResponse(GtkDialog* dialog, int response, gpointer) {
    if (auto* pending = static_cast<PendingAnswer*>(g_object_get_data(G_OBJECT(dialog), "pp-answer"))) {
        pending->call(response);
    }
    gtk_window_destroy(GTK_WINDOW(dialog));
}

GtkWidget* makeAlert(GtkWindow* parent, GtkMessageType type, const std::string& text, const std::string& secondary) {
    // With a parent the dialog is modal to it; without one the flags stay empty and modality is
    // set just below.
    GtkWidget* alert = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags{}, type,
                                              GTK_BUTTONS_NONE, "%s", text.c_str());
    if (!secondary.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", secondary.c_str());
    if (!parent) gtk_window_set_modal(GTK_WINDOW(alert), TRUE);
    return alert;
}

void present(GtkWidget* alert, std::function<void(int)> answer) {
    // The key must match the one onResponse reads.
    g_object_set_data_full(G_OBJECT(alert), "pp-answer", new PendingAnswer{std::move(answer)}, destroyPendingAnswer);
    g_signal_connect(alert, "response", G_CALLBACK(onResponse), nullptr);
    gtk_window_present(GTK_WINDOW(alert));
}

// Replaces only the first occurrence; text without the placeholder comes back unchanged. For
// example, "Version {version}" with "2.1" gives "Version 2.1".
std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
    if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

}  // namespace

SelfUpdateDialogs::SelfUpdateDialogs(const Bundle& bundle, std::function<GtkWindow*()> parentWindow)
    : m_bundle(bundle), m_parentWindow(std::move(parentWindow)) {}

SelfUpdateDialogs::~SelfUpdateDialogs() {
    closeProgress();
}

void SelfUpdateDialogs::offerUpdate(const UpdateOffer& offer, std::function<void(bool consent)> answer) {
    // The version is put in first, then the current version, each into its own placeholder.
    const std::string message =
        replaced(replaced(m_bundle.localized("app.update.available.message"), "{version}", offer.displayVersion),
                 "{current}", offer.currentVersion);
    GtkWidget* alert = makeAlert(m_parentWindow ? m_parentWindow() : nullptr, GTK_MESSAGE_QUESTION,
                                 m_bundle.localized("app.update.available.title"), message);
    if (!offer.releaseNotes.empty()) {
        // Release notes can be long: they scroll inside the alert instead of growing it.
        GtkWidget* notes = gtk_label_new(offer.releaseNotes.c_str());
        gtk_label_set_wrap(GTK_LABEL(notes), TRUE);
        gtk_label_set_selectable(GTK_LABEL(notes), TRUE);
        gtk_label_set_xalign(GTK_LABEL(notes), 0);
        gtk_widget_set_valign(notes, GTK_ALIGN_START);
        GtkWidget* scroller = gtk_scrolled_window_new();
        // No horizontal scrolling, so the wrapped label keeps the alert's width; vertically it
        // scrolls only past 320 pixels and keeps at least 160.
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroller), 160);
        gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), 320);
        gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), notes);
        gtk_box_append(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(alert))), scroller);
    }
    gtk_dialog_add_button(GTK_DIALOG(alert), m_bundle.localized("app.update.button.later").c_str(), kResponseFirst);
    gtk_dialog_add_button(GTK_DIALOG(alert), m_bundle.localized("app.update.button.install").c_str(), kResponseSecond);
    // Enter chooses Install.
    gtk_dialog_set_default_response(GTK_DIALOG(alert), kResponseSecond);
    // Any other response, the window being closed included, counts as no consent.
    present(alert, [answer = std::move(answer)](int response) { answer(response == kResponseSecond); });
}

void SelfUpdateDialogs::showProgress(double fraction) {
    showProgressWindow(m_bundle.localized("app.update.progress.title"), fraction);
}

void SelfUpdateDialogs::showInstallProgress(double fraction) {
    showProgressWindow(m_bundle.localized("app.update.progress.installing"), fraction);
}

void SelfUpdateDialogs::showProgressWindow(const std::string& title, double fraction) {
    if (!m_progressWindow) {
        m_progressWindow = gtk_window_new();
        // Takes a reference of our own, released in closeProgress, so the pointer stays valid
        // until then.
        g_object_ref_sink(m_progressWindow);
        gtk_window_set_resizable(GTK_WINDOW(m_progressWindow), FALSE);
        // Without a close button the user cannot dismiss the window while work goes on.
        gtk_window_set_deletable(GTK_WINDOW(m_progressWindow), FALSE);
        if (GtkWindow* parent = m_parentWindow ? m_parentWindow() : nullptr) {
            gtk_window_set_transient_for(GTK_WINDOW(m_progressWindow), parent);
        }
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_widget_set_margin_top(box, 18);
        gtk_widget_set_margin_bottom(box, 18);
        gtk_widget_set_margin_start(box, 18);
        gtk_widget_set_margin_end(box, 18);
        m_progressLabel = gtk_label_new(nullptr);
        gtk_box_append(GTK_BOX(box), m_progressLabel);
        m_progressBar = gtk_progress_bar_new();
        gtk_widget_set_size_request(m_progressBar, 320, -1);
        gtk_box_append(GTK_BOX(box), m_progressBar);
        gtk_window_set_child(GTK_WINDOW(m_progressWindow), box);
        gtk_window_present(GTK_WINDOW(m_progressWindow));
    }
    // The same window follows the download and then the installation.
    gtk_window_set_title(GTK_WINDOW(m_progressWindow), title.c_str());
    gtk_label_set_text(GTK_LABEL(m_progressLabel), title.c_str());
    // Out-of-range fractions are clamped: 1.3 shows a full bar, -0.2 an empty one.
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(m_progressBar), std::clamp(fraction, 0.0, 1.0));
}

void SelfUpdateDialogs::closeProgress() {
    // Without a window there is nothing to close, so the destructor's call and repeated calls do
    // nothing.
    if (!m_progressWindow) return;
    gtk_window_destroy(GTK_WINDOW(m_progressWindow));
    g_object_unref(m_progressWindow);
    // Cleared so that the next progress call builds a new window.
    m_progressWindow = nullptr;
    m_progressBar = nullptr;
    m_progressLabel = nullptr;
}

void SelfUpdateDialogs::showAlert(GtkMessageType type, const std::string& text, const std::string& secondary) {
    GtkWidget* alert = makeAlert(m_parentWindow ? m_parentWindow() : nullptr, type, text, secondary);
    gtk_dialog_add_button(GTK_DIALOG(alert), m_bundle.localized("platform.alert.button.ok").c_str(), GTK_RESPONSE_OK);
    // The button only closes the alert; there is nothing to answer.
    present(alert, [](int) {});
}

void SelfUpdateDialogs::finishCheck(CheckOrigin origin, CheckOutcome outcome, const std::string& detail) {
    // Every outcome first closes the progress window, whatever alert follows.
    closeProgress();
    switch (outcome) {
        case CheckOutcome::installed: offerRestart(); break;
        case CheckOutcome::openedForInstallation:
            // The software installer finishes the work; nothing is installed yet.
            showAlert(GTK_MESSAGE_INFO, m_bundle.localized("app.update.opened.title"),
                      m_bundle.localized("app.update.opened.message"));
            break;
        case CheckOutcome::installCancelled:
            showAlert(GTK_MESSAGE_INFO, m_bundle.localized("app.update.cancelled.title"),
                      m_bundle.localized("app.update.cancelled.message"));
            break;
        case CheckOutcome::installFailed:
            // The user agreed to this installation, so its failure is told whatever started the check.
            showAlert(GTK_MESSAGE_WARNING, m_bundle.localized("app.update.failed.title"), detail);
            break;
        case CheckOutcome::upToDate:
            // The page's start-up checks stay quiet when there is nothing new.
            if (origin == CheckOrigin::userRequest) {
                showAlert(GTK_MESSAGE_INFO, m_bundle.localized("app.update.upToDate.title"),
                          m_bundle.localized("app.update.upToDate.message"));
            }
            break;
        case CheckOutcome::failed:
            if (origin == CheckOrigin::userRequest) {
                showAlert(GTK_MESSAGE_WARNING, m_bundle.localized("app.update.failed.title"), detail);
            }
            break;
        // The user already refused the offer, so no alert is shown.
        case CheckOutcome::declined: break;
    }
}

void SelfUpdateDialogs::offerRestart() {
    GtkWidget* alert =
        makeAlert(m_parentWindow ? m_parentWindow() : nullptr, GTK_MESSAGE_INFO,
                  m_bundle.localized("app.update.installed.title"), m_bundle.localized("app.update.installed.message"));
    gtk_dialog_add_button(GTK_DIALOG(alert), m_bundle.localized("app.update.button.later").c_str(), kResponseFirst);
    gtk_dialog_add_button(GTK_DIALOG(alert), m_bundle.localized("app.update.button.restart").c_str(), kResponseSecond);
    gtk_dialog_set_default_response(GTK_DIALOG(alert), kResponseSecond);
    // The handler is copied now; setting onRestart later does not change this alert.
    auto restart = onRestart;
    present(alert, [restart = std::move(restart)](int response) {
        if (response != kResponseSecond) return;
        log::info("Self-update: restarting into the new version");
        if (restart) restart();
    });
    // Test mode: the test answers "ok" (restart) or anything else (later) once the alert is up.
    const auto answers = testAnswersFile("PASSEPARTOUT_TEST_DIALOGS");
    // A test answer is taken only when a test answers file is set up.
    if (auto answer = answers ? takeTestAnswer(*answers) : std::nullopt) {
        const int response = *answer == "ok" ? kResponseSecond : kResponseFirst;
        // The extra reference keeps the dialog object valid until the delayed response, even if
        // the dialog is closed first.
        auto shown = GObjectPtr<GtkDialog>::retain(GTK_DIALOG(alert));
        mainqueue::postAfter(std::chrono::milliseconds(300),
                             [shown, response] { gtk_dialog_response(shown.get(), response); });
    }
}

Result<void, std::string> SelfUpdateDialogs::openPackage(const std::filesystem::path& package) {
    GErrorHolder error;
    // The package is handed to the desktop's default handler for its file URI; on failure the
    // error text goes back to the caller.
    if (!g_app_info_launch_default_for_uri(fileUri(package).c_str(), nullptr, error.out())) {
        log::error("Self-update: the package {} cannot be opened: {}", package.string(), error.message());
        return fail(std::string(error.message()));
    }
    return {};
}

void SelfUpdateDialogs::askToSendCrashReport(const CrashReportPrompt& prompt,
                                             std::function<void(CrashReportDecision)> answer) {
    GtkWidget* alert =
        makeAlert(m_parentWindow ? m_parentWindow() : nullptr, GTK_MESSAGE_WARNING, prompt.title, prompt.message);
    gtk_dialog_add_button(GTK_DIALOG(alert), prompt.buttonNotSend.c_str(), kResponseFirst);
    gtk_dialog_add_button(GTK_DIALOG(alert), prompt.buttonSend.c_str(), kResponseSecond);
    // Only the second button sends; closing the alert any other way sends nothing.
    present(alert, [answer = std::move(answer)](int response) {
        // Closing the alert yields GTK_RESPONSE_DELETE_EVENT, which also means do not send.
        answer(response == kResponseSecond ? CrashReportDecision::send : CrashReportDecision::doNotSend);
    });
}

}  // namespace pp::app
