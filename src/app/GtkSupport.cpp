/*
 * Glue between GTK/GIO callbacks and C++ closures for the shell. The chooser runner turns a native
 * dialog's single "response" into one completion call with the chosen local paths. In test mode it
 * instead answers from a test file on a later main-queue turn. The async pair boxes a closure as
 * heap user data that the GIO callback frees after its one call. The launch-failure dialog spins
 * its own main loop until it is answered. Each closure given to C code lives on the heap and is
 * deleted by the callback that consumes it.
 */
#include "app/GtkSupport.h"

#include "base/CPtr.h"
#include "base/GObjectPtr.h"
#include "base/MainQueue.h"
#include "base/TestPanels.h"

#include <memory>

namespace pp::app {
namespace {

// Local paths of the GFile items in the list model, in model order; an item with no local path
// (g_file_get_path answers null) is skipped rather than answered as an empty path.
std::vector<std::filesystem::path> pathsOf(GListModel* files) {
    std::vector<std::filesystem::path> paths;
    for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
        // g_list_model_get_item returns a new reference, so it is adopted and released at the end
        // of each turn.
        auto file = GObjectPtr<GFile>::adopt(G_FILE(g_list_model_get_item(files, i)));
        if (GCharPtr path{g_file_get_path(file.get())}) paths.emplace_back(path.get());
    }
    return paths;
}

}  // namespace

void runFileChooser(GtkFileChooserNative* chooser, std::function<void(std::vector<std::filesystem::path>)> completion) {
    using Completion = std::function<void(std::vector<std::filesystem::path>)>;
    // The chooser is unreferenced because it will not be shown. At most one path comes back per
    // test answer, even for a chooser that allows several, and none when the file has no answer
    // left.
    if (auto answers = testPanelsFile()) {
        // End-to-end tests answer from a file; the chooser is never shown. The answer arrives on
        // a later turn, as the user's would.
        g_object_unref(chooser);
        std::vector<std::filesystem::path> paths;
        if (auto answer = takeTestPanelAnswer(*answers)) paths.push_back(std::move(*answer));
        mainqueue::post([completion = std::move(completion), paths = std::move(paths)] { completion(paths); });
        return;
    }
    // The completion is moved to the heap as user data and deleted by the unique_ptr when the
    // handler runs. The handler also adopts the caller's reference to the dialog, so both are
    // released after the first response.
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* native, int response, gpointer data) {
                         const std::unique_ptr<Completion> done(static_cast<Completion*>(data));
                         // The chooser was made for this one answer.
                         const auto owned = GObjectPtr<GtkNativeDialog>::adopt(native);
                         std::vector<std::filesystem::path> paths;
                         // Any other response (cancel, closing the panel) answers an empty list.
                         if (response == GTK_RESPONSE_ACCEPT) {
                             auto files =
                                 GObjectPtr<GListModel>::adopt(gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native)));
                             paths = pathsOf(files.get());
                         }
                         (*done)(std::move(paths));
                     }),
                     new Completion(std::move(completion)));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void loadWithUserAgent(WebKitWebView* webview, const std::string& url, const std::string& userAgent) {
    // A request object instead of a plain URI load, so that a header can be set on it; replace
    // rather than append keeps a single User-Agent header.
    auto request = GObjectPtr<WebKitURIRequest>::adopt(webkit_uri_request_new(url.c_str()));
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request.get())) {
        soup_message_headers_replace(headers, "User-Agent", userAgent.c_str());
    }
    webkit_web_view_load_request(webview, request.get());
}

std::string fileUri(const std::filesystem::path& path) {
    const auto file = GObjectPtr<GFile>::adopt(g_file_new_for_path(path.c_str()));
    const GCharPtr uri(g_file_get_uri(file.get()));
    return uri.get();
}

// Pairs with finishAsync: the closure moves to the heap here, and finishAsync deletes it after its
// single call, so each user data must reach finishAsync exactly once.
gpointer asyncUserData(AsyncClosure closure) {
    return new AsyncClosure(std::move(closure));
}

void finishAsync(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<AsyncClosure> closure(static_cast<AsyncClosure*>(data));
    (*closure)(source, result);
}

bool showLaunchFailure(const std::string& applicationName, const std::string& message) {
    // Without a display GTK cannot start and nothing is shown.
    if (!gtk_init_check()) return false;
    // Example: an empty name gives the headline "The application cannot start".
    const std::string name = applicationName.empty() ? std::string("The application") : applicationName;
    const std::string headline = name + " cannot start";
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", headline.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), headline.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
    // A private main loop makes this call block until the dialog answers; both handlers below quit
    // it.
    auto loop = CPtr<GMainLoop, g_main_loop_unref>(g_main_loop_new(nullptr, FALSE));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int, gpointer data) {
                         g_main_loop_quit(static_cast<GMainLoop*>(data));
                     }),
                     loop.get());
    // Closing the window answers too.
    g_signal_connect(dialog, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                         g_main_loop_quit(static_cast<GMainLoop*>(data));
                         // FALSE lets the default close handling go on after the loop is told to
                         // quit.
                         return FALSE;
                     }),
                     loop.get());
    gtk_window_present(GTK_WINDOW(dialog));
    // Test mode: the test's answer closes the dialog a second after it came up.
    const auto answers = testAnswersFile("PASSEPARTOUT_TEST_DIALOGS");
    if (answers && takeTestAnswer(*answers)) {
        // The timer holds its own reference to the dialog, dropped by g_object_unref when the
        // source goes, so the dialog object outlives the one-shot response.
        g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, 1,
            +[](gpointer data) -> gboolean {
                gtk_dialog_response(GTK_DIALOG(data), GTK_RESPONSE_CLOSE);
                return G_SOURCE_REMOVE;
            },
            g_object_ref(dialog), g_object_unref);
    }
    g_main_loop_run(loop.get());
    // Destroyed only after the loop ends; the loop that follows drains pending events without
    // blocking until none are left.
    gtk_window_destroy(GTK_WINDOW(dialog));
    // Let the window go from the screen before the process ends.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return true;
}

}  // namespace pp::app
