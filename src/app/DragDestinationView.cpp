#include "app/DragDestinationView.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"

namespace pp::app {
namespace {

// The drag operation offered for folders. Sources differ in what they allow: a file manager
// offers copy, move and link; a folder is never copied or moved, only remembered.
constexpr GdkDragAction kOfferedActions = GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_LINK);

const GdkFileList* fileListOf(const GValue* value) {
    if (!value || !G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return nullptr;
    return static_cast<const GdkFileList*>(g_value_get_boxed(value));
}

}  // namespace

DragDestinationView::DragDestinationView(GtkWidget* window, AddFolders addFolders)
    : m_target(GObjectPtr<GtkDropTarget>::adopt(gtk_drop_target_new(GDK_TYPE_FILE_LIST, kOfferedActions))),
      m_addFolders(std::move(addFolders)) {
    GtkDropTarget* target = m_target.get();
    // The items are read as soon as the drag enters, so that a drag of files alone is refused
    // before it is dropped.
    gtk_drop_target_set_preload(target, TRUE);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(target), GTK_PHASE_CAPTURE);
    g_signal_connect(target, "drop", G_CALLBACK(onDrop), this);
    g_signal_connect(target, "enter", G_CALLBACK(onEnter), this);
    g_signal_connect(target, "motion", G_CALLBACK(onEnter), this);
    g_signal_connect(target, "notify::value", G_CALLBACK(onValueLoaded), this);
    // The window takes a reference of its own.
    gtk_widget_add_controller(window, GTK_EVENT_CONTROLLER(g_object_ref(target)));
}

DragDestinationView::~DragDestinationView() {
    g_signal_handlers_disconnect_by_data(m_target.get(), this);
    if (GtkWidget* window = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(m_target.get()))) {
        gtk_widget_remove_controller(window, GTK_EVENT_CONTROLLER(m_target.get()));
    }
}

std::vector<std::filesystem::path> DragDestinationView::droppedFolders(const GdkFileList* files) {
    std::vector<std::filesystem::path> folders;
    if (!files) return folders;
    GSList* list = gdk_file_list_get_files(const_cast<GdkFileList*>(files));
    for (GSList* item = list; item; item = item->next) {
        GCharPtr path(g_file_get_path(G_FILE(item->data)));
        if (!path) continue;  // not a local file
        // "." and ".." are taken out, as the folder chooser's answers have none.
        const std::filesystem::path folder = std::filesystem::path(path.get()).lexically_normal();
        std::error_code error;
        const auto status = std::filesystem::status(folder, error);
        if (error && error != std::errc::no_such_file_or_directory) {
            log::error("Could not get resource values for folder: {}", error.message());
            continue;
        }
        if (std::filesystem::is_directory(status)) folders.push_back(folder);
    }
    g_slist_free(list);
    return folders;
}

GdkDragAction DragDestinationView::onEnter(GtkDropTarget* target, double, double, gpointer) {
    // Until the items are read the drag is offered; once read, a drag without folders is not.
    const GValue* value = gtk_drop_target_get_value(target);
    if (value && droppedFolders(fileListOf(value)).empty()) return GdkDragAction(0);
    GdkDrop* drop = gtk_drop_target_get_current_drop(target);
    const GdkDragAction allowed = drop ? gdk_drop_get_actions(drop) : kOfferedActions;
    return (allowed & GDK_ACTION_LINK) ? GDK_ACTION_LINK : GDK_ACTION_COPY;
}

void DragDestinationView::onValueLoaded(GtkDropTarget* target, GParamSpec*, gpointer) {
    const GValue* value = gtk_drop_target_get_value(target);
    // Files alone are left to the widgets beneath.
    if (value && droppedFolders(fileListOf(value)).empty()) gtk_drop_target_reject(target);
}

gboolean DragDestinationView::onDrop(GtkDropTarget*, const GValue* value, double, double, gpointer data) {
    return static_cast<DragDestinationView*>(data)->drop(fileListOf(value));
}

bool DragDestinationView::drop(const GdkFileList* files) {
    const auto folders = droppedFolders(files);
    if (folders.empty()) return false;
    auto added = m_addFolders(folders);
    if (!added) {
        log::error("Error storing dragged file: {}", added.error().description());
        return false;
    }
    return true;
}

bool DragDestinationView::deliverDropForTesting(const std::vector<std::filesystem::path>& items) {
    GSList* files = nullptr;
    for (const auto& item : items) files = g_slist_append(files, g_file_new_for_path(item.c_str()));
    GdkFileList* list = gdk_file_list_new_from_list(files);
    g_slist_free_full(files, g_object_unref);
    GValue value = G_VALUE_INIT;
    g_value_init(&value, GDK_TYPE_FILE_LIST);
    g_value_take_boxed(&value, list);
    gboolean taken = FALSE;
    g_signal_emit_by_name(m_target.get(), "drop", &value, 0.0, 0.0, &taken);
    g_value_unset(&value);
    return taken;
}

}  // namespace pp::app
