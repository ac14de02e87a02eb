/*
 * Native GTK panels and desktop lookups for the image library and project exports. The folder,
 * open and save panels each build a GtkFileChooserNative, configure it and hand it to
 * runFileChooser, which owns it from then on and delivers the chosen paths once. The folder icon
 * provider renders the theme's folder icon to PNG bytes on the main thread, waiting for it from
 * other threads. The catalogue consent dialog is not modal and answers through a heap-held
 * callback that is freed with its signal handler.
 */
#include "app/ImageLibraryDesktop.h"

#include "app/GtkSupport.h"
#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/TestPanels.h"

#include <chrono>
#include <future>
#include <memory>

namespace pp::app {

void GtkFolderChooser::chooseFolders(std::function<void(std::vector<std::filesystem::path>)> chosen) {
    // The parent is asked at each call, so the panel is transient for the window current at that
    // moment; an empty function gives an unparented panel.
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Choose Folders", m_parent ? m_parent() : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
    runFileChooser(chooser, std::move(chosen));
}

void chooseFiles(GtkWindow* parent, const std::vector<std::string>& types, bool multiple,
                 std::function<void(std::vector<std::filesystem::path>)> completion) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(multiple ? "Open Files" : "Open File", parent,
                                                                GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    // With no types no filter is added and all files show. Example: types {"jpg", "png"} give one
    // filter named "Supported files (*.jpg, *.png)".
    if (!types.empty()) {
        auto filter = GObjectPtr<GtkFileFilter>::adopt(gtk_file_filter_new());
        // Named as file choosers name their filters: what it lets through.
        std::string name;
        for (const auto& type : types) {
            gtk_file_filter_add_suffix(filter.get(), type.c_str());
            name += (name.empty() ? "" : ", ") + ("*." + type);
        }
        gtk_file_filter_set_name(filter.get(), ("Supported files (" + name + ")").c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter.get());
    }
    runFileChooser(chooser, std::move(completion));
}

void chooseSaveFile(GtkWindow* parent, const std::string& title, const std::string& proposedName,
                    const std::string& extension,
                    std::function<void(std::optional<std::filesystem::path>)> completion) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto filter = GObjectPtr<GtkFileFilter>::adopt(gtk_file_filter_new());
    gtk_file_filter_add_suffix(filter.get(), extension.c_str());
    gtk_file_filter_set_name(filter.get(), ("*." + extension).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter.get());
    // The panel opens where the user saved last in this run, else in Pictures (never in whatever
    // folder the program was started from).
    static std::filesystem::path lastFolder;
    std::filesystem::path folder = lastFolder;
    if (folder.empty()) {
        const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
        // When the desktop names no Pictures folder, the fallback is the home folder's "Pictures".
        folder = pictures ? std::filesystem::path(pictures) : std::filesystem::path(g_get_home_dir()) / "Pictures";
    }
    std::error_code error;
    // The error_code form keeps a missing or unreadable folder from throwing; the panel then opens
    // in its own default folder.
    if (std::filesystem::is_directory(folder, error)) {
        auto start = GObjectPtr<GFile>::adopt(g_file_new_for_path(folder.c_str()));
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.get(), nullptr);
    }
    // Example: proposed name "Holiday" with extension "pdf" shows as "Holiday.pdf".
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), (proposedName + "." + extension).c_str());
    runFileChooser(chooser, [extension, completion = std::move(completion)](std::vector<std::filesystem::path> chosen) {
        if (chosen.empty()) return completion(std::nullopt);
        auto file = chosen.front();
        // The comparison is exact and case-sensitive. Examples: "report" becomes "report.pdf",
        // "report.txt" becomes "report.txt.pdf", and "report.PDF" becomes "report.PDF.pdf".
        if (file.extension() != "." + extension) file += "." + extension;
        // A cancel returns earlier, so only a chosen file moves the remembered folder.
        lastFolder = file.parent_path();
        completion(file);
    });
}

FolderIconProvider themeFolderIconProvider() {
    // The path is not used: every folder gets the same icon.
    return [](const std::filesystem::path&) -> std::optional<std::string> {
        // Icon lookup touches GTK: run it on the main thread and wait for it.
        auto render = []() -> std::optional<std::string> {
            GdkDisplay* display = gdk_display_get_default();
            if (!display) return std::nullopt;
            GtkIconTheme* theme = gtk_icon_theme_get_for_display(display);
            auto icon = GObjectPtr<GtkIconPaintable>::adopt(gtk_icon_theme_lookup_icon(
                theme, "folder", nullptr, 64, 1, GTK_TEXT_DIR_NONE, GTK_ICON_LOOKUP_FORCE_REGULAR));
            if (!icon) return std::nullopt;
            auto file = GObjectPtr<GFile>::adopt(gtk_icon_paintable_get_file(icon.get()));
            if (!file) return std::nullopt;
            GCharPtr path(g_file_get_path(file.get()));
            // The pixbuf is loaded from a local path, so an icon whose file has no local path
            // gives none.
            if (!path) return std::nullopt;
            GErrorHolder error;
            auto pixbuf =
                GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file_at_size(path.get(), 64, 64, error.out()));
            if (!pixbuf) return std::nullopt;
            gchar* buffer = nullptr;
            gsize size = 0;
            // The PNG buffer is allocated by GdkPixbuf and freed with g_free once copied into the
            // string.
            if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", nullptr, nullptr)) return std::nullopt;
            std::string bytes(buffer, size);
            g_free(buffer);
            return bytes;
        };
        // On the main thread it renders directly; posting and then waiting here would block the
        // very thread that has to run the posted task.
        if (mainqueue::isMainThread()) return render();
        // The promise is shared so that the posted task can still set it after this caller stopped
        // waiting at the timeout; a late value is then dropped unread.
        auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
        auto future = promise->get_future();
        mainqueue::post([promise, render] { promise->set_value(render()); });
        // When the main thread does not get to it within two seconds, the answer is none.
        if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
        return future.get();
    };
}

void askPhotoCatalogueConsent(GtkWindow* parent, const std::string& applicationName, const std::string& catalogueName,
                              std::function<void(std::optional<bool>)> answer) {
    // Transient for the main window, so that it stays above it, but not modal: the page goes on
    // working while the user thinks about it, and no answer is also an answer (asked again at the
    // next start).
    GtkWidget* alert =
        gtk_message_dialog_new(parent, GtkDialogFlags(0), GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                               "Show your %s photos in %s?", catalogueName.c_str(), applicationName.c_str());
    gtk_window_set_title(GTK_WINDOW(alert), applicationName.c_str());
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(alert),
        "%s can offer the albums and pictures of your %s library. It only reads the library and never changes "
        "it.",
        applicationName.c_str(), catalogueName.c_str());
    gtk_dialog_add_button(GTK_DIALOG(alert), "Don't Allow", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(alert), "Allow", GTK_RESPONSE_OK);
    // Allow is the default response, so Enter allows.
    gtk_dialog_set_default_response(GTK_DIALOG(alert), GTK_RESPONSE_OK);
    using Answer = std::function<void(std::optional<bool>)>;
    // The answer lives on the heap as the handler's data; the destroy notify deletes it when the
    // handler is disconnected or the dialog goes.
    g_signal_connect_data(
        alert, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
            // One answer per dialog, however often a response comes.
            Answer answer = *static_cast<Answer*>(data);
            g_signal_handlers_disconnect_by_data(self, data);
            gtk_window_destroy(GTK_WINDOW(self));
            if (response == GTK_RESPONSE_OK) {
                answer(true);
            } else if (response == GTK_RESPONSE_CANCEL) {
                answer(false);
            } else {
                // Any other response, such as the window being closed, answers none.
                answer(std::nullopt);
            }
        }),
        new Answer(std::move(answer)), +[](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
        GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(alert));
    // Test mode: the test names the button to press ("ok" or "cancel") once the dialog is up, a
    // second later, as a person would (and long enough for the test to see where it stands).
    const auto answers = testAnswersFile("PASSEPARTOUT_TEST_DIALOGS");
    // Example: "ok" presses Allow; any other answer, including an empty one, presses Don't Allow.
    if (auto given = answers ? takeTestAnswer(*answers) : std::nullopt) {
        const int response = *given == "ok" ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL;
        // Retained so that the dialog object still exists when the delayed response is sent.
        auto shown = GObjectPtr<GtkDialog>::retain(GTK_DIALOG(alert));
        mainqueue::postAfter(std::chrono::seconds(1),
                             [shown, response] { gtk_dialog_response(shown.get(), response); });
    }
}

}  // namespace pp::app
