// Needs a display: run under Xvfb (see tests/app/CMakeLists.txt).

#include "app/AuxiliaryWindows.h"
#include "app/Window.h"
#include "base/GObjectPtr.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace pp::app {
namespace {

void runMainLoopFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
}

// The window's content area as it is drawn now: red, green, blue of the pixel at its centre.
std::vector<int> centrePixel(Window& window) {
    GtkWidget* content = GTK_WIDGET(window.overlay());
    const int width = gtk_widget_get_width(content);
    const int height = gtk_widget_get_height(content);
    auto paintable = GObjectPtr<GdkPaintable>::adopt(gtk_widget_paintable_new(content));
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable.get(), GDK_SNAPSHOT(snapshot), width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    if (!node) return {};
    auto renderer = GObjectPtr<GskRenderer>::adopt(gsk_cairo_renderer_new());
    gsk_renderer_realize(renderer.get(), nullptr, nullptr);
    auto texture = GObjectPtr<GdkTexture>::adopt(gsk_renderer_render_texture(renderer.get(), node, nullptr));
    gsk_renderer_unrealize(renderer.get());
    gsk_render_node_unref(node);
    std::vector<std::uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    gdk_texture_download(texture.get(), pixels.data(), static_cast<size_t>(width) * 4);
    // Cairo's layout: premultiplied B, G, R, A.
    const std::uint8_t* pixel = &pixels[(static_cast<size_t>(height / 2) * width + width / 2) * 4];
    return {pixel[2], pixel[1], pixel[0]};
}

// While a modal web window is in front, the main window's content is covered by black at 0.3
// opacity; afterwards it is drawn as before.
TEST(WindowVeil, DimsTheContentWhileDeactivated) {
    if (!gtk_init_check()) GTEST_SKIP() << "no display";
    installApplicationStyles();
    auto application = GObjectPtr<GtkApplication>::adopt(gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
    Window window(application.get());
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), ".veil-test-page { background-color: rgb(200, 100, 50); }", -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(provider.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_widget_add_css_class(page, "veil-test-page");
    window.setContent(page);
    gtk_window_present(window.gtkWindow());
    runMainLoopFor(std::chrono::milliseconds(500));
    EXPECT_EQ(centrePixel(window), (std::vector<int>{200, 100, 50}));

    window.setSimulateDeactivation(true);
    runMainLoopFor(std::chrono::milliseconds(200));
    const auto veiled = centrePixel(window);
    ASSERT_EQ(veiled.size(), 3u);
    // 0.7 of each channel, give or take the rounding.
    EXPECT_NEAR(veiled[0], 140, 1);
    EXPECT_NEAR(veiled[1], 70, 1);
    EXPECT_NEAR(veiled[2], 35, 1);
    EXPECT_FALSE(gtk_widget_get_can_target(window.container())) << "pointer input goes to the veil";

    window.setSimulateDeactivation(false);
    runMainLoopFor(std::chrono::milliseconds(200));
    EXPECT_EQ(centrePixel(window), (std::vector<int>{200, 100, 50}));
    gtk_window_destroy(window.gtkWindow());
}

// A toast shown while another one is up gets its own full time: the earlier toast's hiding does
// not take it away.
TEST(Toast, ALaterToastKeepsItsOwnTime) {
    if (!gtk_init_check()) GTEST_SKIP() << "no display";
    auto application = GObjectPtr<GtkApplication>::adopt(gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE));
    Window window(application.get());
    HudController hud(window);
    gtk_window_present(window.gtkWindow());
    hud.showToast("first", 1.0);
    runMainLoopFor(std::chrono::milliseconds(600));
    hud.showToast("second", 1.0);
    // Past the first toast's time, within the second's.
    runMainLoopFor(std::chrono::milliseconds(700));
    EXPECT_TRUE(hud.isVisible());
    EXPECT_EQ(hud.text(), "second");
    runMainLoopFor(std::chrono::milliseconds(600));
    EXPECT_FALSE(hud.isVisible());
    gtk_window_destroy(window.gtkWindow());
}

}  // namespace
}  // namespace pp::app
