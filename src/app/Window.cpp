/*
 * Builds the main window's widget tree and parses hex color strings for it. The constructor stacks
 * a hidden menu row above an overlay whose base child is a vertical box that later receives the
 * web view through setContent, with a hidden veil layered over that box. setSimulateDeactivation
 * switches the veil and the box's pointer targeting and focus together, so input stops reaching
 * the content. The window's own close is always refused and only forwarded to onCloseRequest. The
 * background color is applied as display-wide CSS keyed on the window's class.
 */
#include "app/Window.h"

#include "base/GObjectPtr.h"

#include <cstdint>
#include <string_view>

namespace pp::app {

GdkRGBA colorFromHex(const std::string& text) {
    std::string_view digits(text);
    if (digits.substr(0, 1) == "#") {
        digits.remove_prefix(1);
    } else if (digits.substr(0, 2) == "0x") {
        digits.remove_prefix(2);
    }
    uint64_t value = 0;
    for (char c : digits) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            break;
        }
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    // Takes `bits` bits at `shift` and divides by the all-ones mask, so 4-bit channels scale by 15
    // and 8-bit ones by 255: "#f80" gives value 0xf80, red 15/15 = 1.0, green 8/15 ≈ 0.53, blue 0.
    auto channel = [&](int shift, int bits) {
        const uint64_t mask = (1ull << bits) - 1;
        return static_cast<float>((value >> shift) & mask) / static_cast<float>(mask);
    };
    // The format is chosen by the length left after the prefix, not by how many digits the loop
    // accepted; "#1a2b3c" has six, giving red 0x1a/255 ≈ 0.10 and full alpha.
    switch (digits.size()) {
        case 3: return GdkRGBA{channel(8, 4), channel(4, 4), channel(0, 4), 1.0f};
        case 4: return GdkRGBA{channel(12, 4), channel(8, 4), channel(4, 4), channel(0, 4)};
        case 6: return GdkRGBA{channel(16, 8), channel(8, 8), channel(0, 8), 1.0f};
        case 8: return GdkRGBA{channel(24, 8), channel(16, 8), channel(8, 8), channel(0, 8)};
        default: return GdkRGBA{0, 0, 0, 1.0f};
    }
}

Window::Window(GtkApplication* application) {
    m_window = gtk_application_window_new(application);
    // The window opens at 1280×800 but can never be shrunk below 800×600.
    gtk_window_set_default_size(GTK_WINDOW(m_window), 1280, 800);
    gtk_widget_set_size_request(m_window, 800, 600);
    gtk_widget_add_css_class(m_window, "pp-main-window");

    m_overlay = gtk_overlay_new();
    m_container = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_hexpand(m_container, TRUE);
    gtk_widget_set_vexpand(m_container, TRUE);
    gtk_overlay_set_child(GTK_OVERLAY(m_overlay), m_container);

    // The veil catches pointer input while the window is deactivated.
    m_veil = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(m_veil, "pp-veil");
    gtk_widget_set_visible(m_veil, FALSE);
    gtk_overlay_add_overlay(GTK_OVERLAY(m_overlay), m_veil);

    m_menuBar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_add_css_class(m_menuBar, "pp-menubar");
    gtk_widget_set_visible(m_menuBar, FALSE);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(column), m_menuBar);
    gtk_box_append(GTK_BOX(column), m_overlay);
    // Only the overlay expands, so the menu row keeps its natural height above it.
    gtk_widget_set_vexpand(m_overlay, TRUE);
    gtk_window_set_child(GTK_WINDOW(m_window), column);

    // Returning TRUE means GTK's own close never runs; with no onCloseRequest set, the close
    // button does nothing.
    g_signal_connect(m_window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                         auto* self = static_cast<Window*>(data);
                         if (self->onCloseRequest) self->onCloseRequest();
                         return TRUE;  // the page decides
                     }),
                     this);
}

void Window::setContent(GtkWidget* webView) {
    gtk_widget_set_hexpand(webView, TRUE);
    gtk_widget_set_vexpand(webView, TRUE);
    // Each call appends, so a second call would place another widget below the first in the box.
    gtk_box_append(GTK_BOX(m_container), webView);
}

void Window::setTitle(const std::string& title) {
    gtk_window_set_title(GTK_WINDOW(m_window), title.c_str());
}

void Window::setBackgroundColor(const GdkRGBA& color) {
    // Each call adds another provider for the whole display at application priority; the rule
    // reaches any widget with the pp-main-window class and its header bar.
    auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    GCharPtr rgba(gdk_rgba_to_string(&color));
    const std::string css =
        std::string(".pp-main-window, .pp-main-window headerbar { background: ") + rgba.get() + "; }";
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1);
    gtk_style_context_add_provider_for_display(gtk_widget_get_display(m_window), GTK_STYLE_PROVIDER(provider.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void Window::setSimulateDeactivation(bool deactivated) {
    m_simulateDeactivation = deactivated;
    gtk_widget_set_visible(m_veil, deactivated);
    // The shown veil takes pointer events over the content, and clearing targeting and focus on
    // the box keeps the web view inside it from getting clicks or keyboard focus.
    gtk_widget_set_can_target(m_container, !deactivated);
    gtk_widget_set_can_focus(m_container, !deactivated);
}

}  // namespace pp::app
