/* Another program of the desktop, for the end-to-end tests.
 *
 * `pp-other-program drag`: a file manager's drag source, a small window named "pp-drag-source" at
 * the top left of the display whose whole area drags the files named in the environment variable
 * PASSEPARTOUT_E2E_DRAG_FILES (absolute paths separated by "|") as a file list, as a file manager
 * offers them. The page drives the drag with xdotool (press inside this window, move onto the
 * application's window, release). The window closes itself after one drag.
 *
 * `pp-other-program clipboard TEXT`: puts TEXT on the desktop's clipboard, as a text editor's
 * copy does, shows a window named "pp-clipboard-owner" once it owns the clipboard and keeps it
 * for a minute (or until the clipboard changes hands). */
#include <gtk/gtk.h>

#include <stdlib.h>
#include <string.h>

static GdkContentProvider* prepare(GtkDragSource* source, double x, double y, gpointer data) {
    (void)source;
    (void)x;
    (void)y;
    const char* paths = data;
    GSList* files = NULL;
    gchar** parts = g_strsplit(paths, "|", -1);
    for (gchar** part = parts; *part; ++part) {
        if (**part) files = g_slist_append(files, g_file_new_for_path(*part));
    }
    g_strfreev(parts);
    GdkFileList* list = gdk_file_list_new_from_list(files);
    g_slist_free_full(files, g_object_unref);
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GDK_TYPE_FILE_LIST);
    g_value_take_boxed(&value, list);
    GdkContentProvider* provider = gdk_content_provider_new_for_value(&value);
    g_value_unset(&value);
    return provider;
}

static void drag_end(GtkDragSource* source, GdkDrag* drag, gboolean delete_data, gpointer window) {
    (void)source;
    (void)drag;
    (void)delete_data;
    g_print("drag source: the drag ended\n");
    gtk_window_destroy(GTK_WINDOW(window));
}

static void activate(GtkApplication* application, gpointer data) {
    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), "pp-drag-source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    GtkWidget* label = gtk_label_new("drag me");
    gtk_window_set_child(GTK_WINDOW(window), label);
    GtkDragSource* source = gtk_drag_source_new();
    gtk_drag_source_set_actions(source, GDK_ACTION_COPY);
    g_signal_connect(source, "prepare", G_CALLBACK(prepare), data);
    g_signal_connect(source, "drag-end", G_CALLBACK(drag_end), window);
    gtk_widget_add_controller(label, GTK_EVENT_CONTROLLER(source));
    gtk_window_present(GTK_WINDOW(window));
}

static void quit_when_lost(GdkClipboard* clipboard, gpointer window) {
    if (!gdk_clipboard_is_local(clipboard)) gtk_window_destroy(GTK_WINDOW(window));
}

static gboolean quit_later(gpointer window) {
    gtk_window_destroy(GTK_WINDOW(window));
    return G_SOURCE_REMOVE;
}

static void own_clipboard(GtkApplication* application, gpointer text) {
    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 40);
    GdkClipboard* clipboard = gdk_display_get_clipboard(gtk_widget_get_display(window));
    gdk_clipboard_set_text(clipboard, text);
    g_signal_connect(clipboard, "changed", G_CALLBACK(quit_when_lost), window);
    g_timeout_add_seconds(60, quit_later, window);
    gtk_window_set_title(GTK_WINDOW(window), "pp-clipboard-owner");
    gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char** argv) {
    GtkApplication* application = gtk_application_new("org.passepartout.OtherProgram", G_APPLICATION_NON_UNIQUE);
    if (argc == 3 && strcmp(argv[1], "clipboard") == 0) {
        g_signal_connect(application, "activate", G_CALLBACK(own_clipboard), argv[2]);
    } else if (argc == 2 && strcmp(argv[1], "drag") == 0) {
        const char* paths = getenv("PASSEPARTOUT_E2E_DRAG_FILES");
        if (!paths || !*paths) {
            g_printerr("pp-other-program: PASSEPARTOUT_E2E_DRAG_FILES names no files\n");
            return 2;
        }
        g_signal_connect(application, "activate", G_CALLBACK(activate), (gpointer)paths);
    } else {
        g_printerr("usage: pp-other-program drag | pp-other-program clipboard TEXT\n");
        return 2;
    }
    char* program[] = {argv[0], NULL};
    const int status = g_application_run(G_APPLICATION(application), 1, program);
    g_object_unref(application);
    return status;
}
