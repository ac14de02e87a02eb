/*
 * Runs the page's print requests. On each print notification the manager asks the page for its
 * document HTML, loads it into a hidden off-screen web view, and once the load finishes runs a
 * print operation on that view: with the print dialog, or in test mode straight to a PDF file.
 * Each request is a heap PrintJob that owns its hidden window and print operation and frees itself
 * through PrintJob::finish. A count of jobs in flight is raised in printOrder and lowered in
 * jobEnded, which lets whenNoJobRuns hold callers back until it reaches zero. Liveness watches
 * keep late callbacks from reaching a destroyed manager.
 */
#include "app/PrintManager.h"

#include "app/GtkSupport.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/TestPanels.h"
#include "core/general/NotificationsWebObject.h"

#include <cstdlib>
#include <utility>

namespace pp::app {
// One print job: the hidden window that holds its off-screen view lives until the job is done.
struct PrintManager::PrintJob {
    PrintManager* manager;
    // Checked before any call back into the manager, because a job can outlive it.
    Liveness::Watch managerAlive;
    GtkWidget* window;
    WebKitWebView* view;
    GObjectPtr<WebKitPrintOperation> operation;
    // A failed load still ends with "finished"; what the view shows then is no document to print.
    bool loadFailed = false;

    // Lowers the manager's count only while the manager still lives, then destroys the hidden
    // window (the view goes with it, as its child) and frees the job. Every call shown goes
    // through a posted task, so no signal handler of the job is still on the stack when it is
    // freed.
    static void finish(PrintJob* job) {
        if (job->managerAlive.alive()) job->manager->jobEnded();
        gtk_window_destroy(GTK_WINDOW(job->window));
        delete job;
    }
};

PrintManager::PrintManager(JSScriptHandler& page, WebKitNetworkSession* session, std::function<std::string()> baseURL,
                           std::function<GtkWindow*()> parentWindow)
    : m_page(page), m_session(session), m_baseURL(std::move(baseURL)), m_parentWindow(std::move(parentWindow)) {
    // Several notifications start several jobs; each is counted on its own.
    m_observer =
        NotificationCenter::shared().addObserver(kPrintNotification, [this](const Notification&) { printOrder(); });
    // Starts empty; each dialog the user confirms replaces it, so the next dialog opens with the
    // last choices.
    m_printSettings = GObjectPtr<GtkPrintSettings>::adopt(gtk_print_settings_new());
}

PrintManager::~PrintManager() = default;

void PrintManager::printOrder() {
    log::debug("test - printOffer (in controller)");
    // The job counts from here: the page may ask to quit while its HTML is still being fetched.
    ++m_jobsInFlight;
    // The liveness watch keeps a reply that arrives after the manager is destroyed from reaching
    // showPrintOfferMenu.
    m_page.evaluateScript(
        "document.documentElement.innerHTML",
        whileAlive(m_liveness.watch(), [this](std::optional<nlohmann::json> result) { showPrintOfferMenu(result); }));
}

void PrintManager::showPrintOfferMenu(const std::optional<nlohmann::json>& result) {
    // A missing or non-string reply ends the order here: the count raised in printOrder is undone
    // and "afterprint" is still sent.
    if (!result || !result->is_string()) {
        log::error("Could not get document html: {}", result ? result->dump() : "none");
        jobEnded();
        return;
    }
    // The off-screen view needs a toplevel to live in; it is never shown.
    auto* job = new PrintJob{this, m_liveness.watch(), gtk_window_new(), nullptr, {}};
    job->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", m_session, nullptr));
    gtk_window_set_child(GTK_WINDOW(job->window), GTK_WIDGET(job->view));
    g_signal_connect(job->view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                         // Earlier load events are ignored; only the final one decides.
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         auto* printJob = static_cast<PrintJob*>(data);
                         // Both handlers share the job as data, so this removes load-failed as
                         // well, and neither can touch the job once it is freed.
                         g_signal_handlers_disconnect_by_data(view, data);
                         if (!printJob->managerAlive.alive()) {
                             mainqueue::post([printJob] { PrintJob::finish(printJob); });
                             return;
                         }
                         if (printJob->loadFailed) {
                             log::error("The print job ends without printing: its document did not load");
                             mainqueue::post([printJob] { PrintJob::finish(printJob); });
                             return;
                         }
                         printJob->manager->print(printJob);
                     }),
                     job);
    g_signal_connect(job->view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer data) -> gboolean {
                         log::error("Did fail load with error: {}", error->message);
                         static_cast<PrintJob*>(data)->loadFailed = true;
                         return TRUE;  // no error page: there is nothing to print
                     }),
                     job);
    // innerHTML has no root element, so one is put around it; the base URL resolves the document's
    // relative references.
    const std::string html = "<html>" + result->get<std::string>() + "</html>";
    webkit_web_view_load_html(job->view, html.c_str(), m_baseURL().c_str());
}

void PrintManager::whenNoJobRuns(std::function<void()> done) {
    // With nothing in flight, `done` runs at once and is not stored.
    if (m_jobsInFlight == 0) return done();
    m_idleWaiters.push_back(std::move(done));
}

void PrintManager::jobEnded() {
    // Each print order ends with "afterprint" on the page, printed, cancelled or failed.
    m_page.evaluateScript("window.dispatchEvent(new Event('afterprint'))", nullptr);
    // The guard keeps the count from going below zero.
    if (m_jobsInFlight > 0) --m_jobsInFlight;
    if (m_jobsInFlight > 0) return;
    // The list is emptied before the waiters run, so a waiter that registers again lands in a
    // fresh list.
    auto waiters = std::exchange(m_idleWaiters, {});
    for (auto& waiter : waiters) waiter();
}

void PrintManager::print(PrintJob* job) {
    job->operation = GObjectPtr<WebKitPrintOperation>::adopt(webkit_print_operation_new(job->view));
    auto& operation = job->operation;
    // This handler only logs; the job ends in "finished".
    g_signal_connect(operation.get(), "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer) {
                         log::error("Printing failed: {}", error->message);
                     }),
                     nullptr);
    // "finished" follows "failed" too; the job ends there.
    g_signal_connect(operation.get(), "finished", G_CALLBACK(+[](WebKitPrintOperation*, gpointer data) {
                         log::info("Print job finished");
                         mainqueue::post([job = static_cast<PrintJob*>(data)] { PrintJob::finish(job); });
                     }),
                     job);
    // Test mode skips the dialog and the remembered settings, printing to the PDF path with fresh
    // settings.
    if (const auto file = testPrintFile()) {
        auto settings = GObjectPtr<GtkPrintSettings>::adopt(gtk_print_settings_new());
        gtk_print_settings_set_printer(settings.get(), "Print to File");
        gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
        gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, fileUri(file->string()).c_str());
        webkit_print_operation_set_print_settings(operation.get(), settings.get());
        webkit_print_operation_print(operation.get());
        return;
    }
    webkit_print_operation_set_print_settings(operation.get(), m_printSettings.get());
    if (webkit_print_operation_run_dialog(operation.get(), m_parentWindow()) == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
        m_printSettings =
            GObjectPtr<GtkPrintSettings>::retain(webkit_print_operation_get_print_settings(operation.get()));
    } else {
        // A dialog answered with anything but Print ends the job here.
        mainqueue::post([job] { PrintJob::finish(job); });
    }
}

}  // namespace pp::app
