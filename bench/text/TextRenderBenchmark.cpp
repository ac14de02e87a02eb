// Text rendering against its peer, in one run: an A4 text box of 40 lines at 300 dpi rendered by
// our sliced renderer and by Cairo drawing the same layout into one full-size surface written with
// cairo_surface_write_to_png. Prints wall time and peak memory of each and their ratios (targets:
// time at most 1.2 x Cairo's, peak memory at most a tenth), then the cost of a cache hit (target
// under 1 ms).
//
// Peak memory is measured in a child process per candidate: after a warm-up the kernel's high-water
// mark is reset (/proc/self/clear_refs), so the figure is what the render itself adds.

#include "core/text/VQTextRenderer.h"

#include <cairo.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr pp::SizeMM kA4{210, 297};
constexpr double kDpi = 300;

std::string fortyLines() {
    std::string html;
    for (int line = 1; line <= 40; ++line) {
        html +=
            "<p style='text-align:left'><span style='font-size:4.5mm; font-family: DejaVu Serif; line-height: "
            "7mm;'>Line " +
            std::to_string(line) + ": The quick brown fox jumps over the lazy dog by the river bank.</span></p>";
    }
    return html;
}

long statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

// Renders with a new renderer of ours into a fresh file (nothing comes from a cache).
void renderOurs(const std::filesystem::path& directory, const std::string& html) {
    pp::VQTextRenderer renderer(directory);
    bool produced = false;
    renderer.imageFromHTML(html, kA4, kDpi, pp::TextPlacement::flowing,
                           [&](const auto& file, bool) { produced = file.has_value(); });
    if (!produced) std::fprintf(stderr, "our renderer produced no file\n");
}

// The same import, normalisation and layout, drawn at once into a full-size surface.
void renderCairo(const std::filesystem::path& directory, const std::string& html) {
    const pp::PixelSize pixels = pp::VQTextRenderer::mmToPoints(kA4, kDpi);
    const auto text = pp::VQTextRenderer::applyEvilLineHeightHack(html, kDpi, pp::TextPlacement::flowing);
    const auto prepared = pp::VQTextRenderer::prepare(*text, pixels, kDpi, pp::TextPlacement::flowing);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(pixels.width),
                                                          static_cast<int>(pixels.height));
    cairo_t* cairo = cairo_create(surface);
    cairo_scale(cairo, 1 / prepared->scale, 1 / prepared->scale);
    prepared->layout->draw(cairo, 0, prepared->drawTop, 0, pixels.height * prepared->scale);
    cairo_destroy(cairo);
    cairo_surface_write_to_png(surface, (directory / "cairo.png").c_str());
    cairo_surface_destroy(surface);
}

double secondsOf(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident memory the work adds, in kilobytes, measured in a child process.
long peakKilobytes(const std::function<void()>& warmUp, const std::function<void()>& work) {
    int channel[2];
    if (pipe(channel) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        warmUp();
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = statusKilobytes("VmRSS:");
        work();
        const long peak = statusKilobytes("VmHWM:") - before;
        if (write(channel[1], &peak, sizeof peak) != sizeof peak) _exit(1);
        _exit(0);
    }
    close(channel[1]);
    long peak = -1;
    if (read(channel[0], &peak, sizeof peak) != sizeof peak) peak = -1;
    close(channel[0]);
    waitpid(child, nullptr, 0);
    return peak;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char pattern[] = "/tmp/pp-text-bench-XXXXXX";
    const std::filesystem::path directory = g_mkdtemp(pattern);
    const std::string html = fortyLines();

    // Warm-up: fonts, the importer's resolution and the layout caches.
    auto warmUp = [&] {
        renderOurs(directory, "<span style='font-size:4.5mm; font-family: DejaVu Serif;'>warm</span>");
        renderCairo(directory, "<span style='font-size:4.5mm; font-family: DejaVu Serif;'>warm</span>");
    };
    warmUp();

    // Alternate the candidates so that both see the same machine load.
    std::vector<double> ours, cairo;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(secondsOf([&] { renderOurs(directory, html); }));
        cairo.push_back(secondsOf([&] { renderCairo(directory, html); }));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(cairo.begin(), cairo.end());
    const double oursTime = ours[ours.size() / 2];
    const double cairoTime = cairo[cairo.size() / 2];

    const long oursPeak = peakKilobytes(warmUp, [&] { renderOurs(directory, html); });
    const long cairoPeak = peakKilobytes(warmUp, [&] { renderCairo(directory, html); });

    // A cache hit: the same request again.
    pp::VQTextRenderer renderer(directory);
    renderer.imageFromHTML(html, kA4, kDpi, pp::TextPlacement::flowing, [](const auto&, bool) {});
    const int hits = 2000;
    const double hitSeconds = secondsOf([&] {
        for (int i = 0; i < hits; ++i)
            renderer.imageFromHTML(html, kA4, kDpi, pp::TextPlacement::flowing, [](const auto&, bool) {});
    });

    const auto ourFile = renderer.fileForKey(renderer.keyFromHTML(html, kA4, kDpi));
    std::printf("A4 text box, 40 lines, 300 dpi (2480 x 3508 pixels), median of %d runs\n", runs);
    std::printf("  streaming renderer : %8.1f ms  peak +%7.1f MiB  file %8.1f KiB\n", oursTime * 1000,
                oursPeak / 1024.0, std::filesystem::file_size(ourFile) / 1024.0);
    std::printf("  cairo full surface : %8.1f ms  peak +%7.1f MiB  file %8.1f KiB\n", cairoTime * 1000,
                cairoPeak / 1024.0, std::filesystem::file_size(directory / "cairo.png") / 1024.0);
    std::printf("  time ratio   %.2f (target <= 1.20)\n", oursTime / cairoTime);
    std::printf("  memory ratio %.3f (target <= 0.100)\n", static_cast<double>(oursPeak) / cairoPeak);
    std::printf("Cache hit: %.4f ms per request (target < 1 ms)\n", hitSeconds * 1000 / hits);

    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    return 0;
}
