// The engine floor for the bridge and start-up benchmarks: a bare WebKitGTK window whose page
// posts messages to a handler that answers at once by evaluating a callback script.
//
//   bare_webkit <page.html>   prints "READY" when the page reports its start, then the page's
//                             round-trip figures as "RESULT <json>", and exits.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <string>

namespace {

void onMessage(WebKitUserContentManager*, JSCValue* value, gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    if (message == "init") {
        std::printf("READY\n");
        std::fflush(stdout);
        return;
    }
    if (message.rfind("result:", 0) == 0) {
        std::printf("RESULT %s\n", message.substr(7).c_str());
        std::fflush(stdout);
        g_application_quit(g_application_get_default());
        return;
    }
    // A call: answer at once, as a container would.
    const std::string script = "__cb(\"" + message + "\", true)";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void activate(GtkApplication* app, gpointer data) {
    const char* page = static_cast<const char*>(data);
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(onMessage), view);
    webkit_user_content_manager_register_script_message_handler(content, "bench", nullptr);
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
    GFile* file = g_file_new_for_path(page);
    char* uri = g_file_get_uri(file);
    webkit_web_view_load_uri(view, uri);
    g_free(uri);
    g_object_unref(file);
    g_object_unref(content);
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bare_webkit <page.html>\n");
        return 2;
    }
    GtkApplication* app = gtk_application_new("org.passepartout.BareWebKit", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), argv[1]);
    char* args[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(app), 1, args);
    g_object_unref(app);
    return status;
}
