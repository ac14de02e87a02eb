/*
 * Shows two kinds of overlay on the main window and installs the application's CSS. The first is a
 * centred heads-up label that lets clicks through and hides itself after a delay. The second is a
 * modal progress window with an icon, the text and a spinner, which the user cannot close.
 * HudController adds its box to the window's overlay once and afterwards only changes the text and
 * the visibility. Hiding is posted to the main queue and checked against a shared toast counter.
 * ModalProgressWindowController builds a new window on each show after destroying the previous
 * one, so at most one exists at a time.
 */
#include "app/AuxiliaryWindows.h"

#include "base/GObjectPtr.h"
#include "base/MainQueue.h"

#include <algorithm>
#include <chrono>

namespace pp::app {

void installApplicationStyles() {
    // Each rule applies only to widgets that carry its class, such as the heads-up box and the
    // progress window built below.
    static const char* kCss =
        ".pp-hud { background-color: rgba(64, 64, 64, 0.85); border-radius: 6px; padding: 18px 28px; }"
        ".pp-hud label { color: white; font-size: 16px; }"
        ".pp-veil { background-color: rgba(0, 0, 0, 0.3); }"
        ".pp-menubar { background-color: #f6f5f4; border-bottom: 1px solid #d8d4d0; }"
        ".pp-progress label { font-size: 15px; }";
    // adopt takes over the reference that gtk_css_provider_new returns and drops it when this
    // function ends; the styles stay in effect because the display holds the provider once it is
    // added.
    auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    // A length of -1 reads the string up to its terminating NUL.
    gtk_css_provider_load_from_data(provider.get(), kCss, -1);
    // Application priority ranks above the theme, so these rules win where both style the same
    // property.
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(provider.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

HudController::HudController(Window& window) {
    m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(m_box, "pp-hud");
    gtk_widget_set_halign(m_box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(m_box, GTK_ALIGN_CENTER);
    // The box takes no pointer events, so clicks reach the page beneath while a toast is showing.
    gtk_widget_set_can_target(m_box, FALSE);
    m_label = gtk_label_new("");
    gtk_label_set_wrap(GTK_LABEL(m_label), TRUE);
    // Wrapping at about 50 characters makes long messages grow taller instead of wider than the
    // window.
    gtk_label_set_max_width_chars(GTK_LABEL(m_label), 50);
    gtk_box_append(GTK_BOX(m_box), m_label);
    gtk_widget_set_visible(m_box, FALSE);
    // The box is added once here and stays in the overlay; showing and hiding only toggle its
    // visibility.
    gtk_overlay_add_overlay(window.overlay(), m_box);
}

void HudController::showToast(const std::string& text, double seconds) {
    // A toast always lasts at least one second: 0.2 or a negative value gives 1.0, and 2.5 stays
    // 2.5, which is posted below as 2500 ms.
    const double shown = std::max(1.0, seconds);
    gtk_label_set_text(GTK_LABEL(m_label), text.c_str());
    gtk_widget_set_visible(m_box, TRUE);
    // A later toast gets its own full time: the earlier one's hiding no longer applies.
    const unsigned toast = ++*m_toasts;
    // The callback retains the box and shares the counter, so both stay valid even if the
    // controller is gone when the delay ends.
    mainqueue::postAfter(std::chrono::milliseconds(static_cast<long>(shown * 1000)),
                         [box = GObjectPtr<GtkWidget>::retain(m_box), toasts = m_toasts, toast] {
                             // Example: toast 1 at t=0 for 3 s and toast 2 at t=2 for 3 s. At t=3
                             // the counter reads 2, not 1, so nothing hides; at t=5 it still reads
                             // 2, so the box hides.
                             if (*toasts == toast) gtk_widget_set_visible(box.get(), FALSE);
                         });
}

bool HudController::isVisible() const {
    return gtk_widget_get_visible(m_box);
}

// Hiding does not clear the label, so this still answers the last toast's text after it has
// disappeared.
std::string HudController::text() const {
    return gtk_label_get_text(GTK_LABEL(m_label));
}

ModalProgressWindowController::ModalProgressWindowController(Window& window, std::string iconPath)
    : m_main(window), m_iconPath(std::move(iconPath)) {}

// Destroying the window here keeps it from outliving the controller whose main-window reference it
// was built from.
ModalProgressWindowController::~ModalProgressWindowController() {
    hide();
}

void ModalProgressWindowController::show(const std::string& text) {
    // Showing again replaces the window instead of stacking a second modal one.
    hide();
    m_window = gtk_window_new();
    gtk_widget_add_css_class(m_window, "pp-progress");
    // Transient and modal: the window stays above the main window and blocks input to it until
    // hide.
    gtk_window_set_transient_for(GTK_WINDOW(m_window), m_main.gtkWindow());
    gtk_window_set_modal(GTK_WINDOW(m_window), TRUE);
    // Titled like the main window. The page alone ends the progress: the window draws its own title
    // bar without buttons (the window manager's would offer close and maximise buttons that do
    // nothing), and a close request (Escape, Alt+F4) is refused.
    if (const char* title = gtk_window_get_title(m_main.gtkWindow())) gtk_window_set_title(GTK_WINDOW(m_window), title);
    GtkWidget* titleBar = gtk_header_bar_new();
    gtk_header_bar_set_show_title_buttons(GTK_HEADER_BAR(titleBar), FALSE);
    gtk_window_set_titlebar(GTK_WINDOW(m_window), titleBar);
    gtk_window_set_default_size(GTK_WINDOW(m_window), 500, 200);
    gtk_widget_set_size_request(m_window, 500, 200);
    gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
    gtk_window_set_deletable(GTK_WINDOW(m_window), FALSE);
    g_signal_connect(m_window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
    gtk_widget_set_margin_start(row, 24);
    gtk_widget_set_margin_end(row, 24);
    gtk_widget_set_margin_top(row, 24);
    gtk_widget_set_margin_bottom(row, 24);
    // An empty icon path falls back to a themed generic-image icon.
    GtkWidget* icon = m_iconPath.empty() ? gtk_image_new_from_icon_name("image-x-generic")
                                         : gtk_image_new_from_file(m_iconPath.c_str());
    gtk_image_set_pixel_size(GTK_IMAGE(icon), 64);
    gtk_box_append(GTK_BOX(row), icon);
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    // The label takes the leftover width, which pushes the spinner to the right edge.
    gtk_widget_set_hexpand(label, TRUE);
    gtk_box_append(GTK_BOX(row), label);
    // Something moves while the work goes on.
    GtkWidget* spinner = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_widget_set_size_request(spinner, 32, 32);
    gtk_box_append(GTK_BOX(row), spinner);
    // The window owns the row and its children, so destroying it in hide releases them all; no
    // pointers to them are kept.
    gtk_window_set_child(GTK_WINDOW(m_window), row);
    gtk_window_present(GTK_WINDOW(m_window));
}

void ModalProgressWindowController::hide() {
    // Does nothing when no window exists, so repeated calls and the destructor's call are
    // harmless.
    if (!m_window) return;
    gtk_window_destroy(GTK_WINDOW(m_window));
    m_window = nullptr;
}

}  // namespace pp::app
