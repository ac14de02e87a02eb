/*
 * Implements the "text" web object: the constructor registers the bundle's fonts and binds three
 * page-callable names to member methods. renderHTML and renderPreviewHTML both reduce to render,
 * which checks the box and resolution on the calling thread and then runs the renderer on the
 * serial work queue. getFonts builds the font list on that same queue. Results from the queued
 * jobs are posted back through the main queue, so those responders are settled there.
 */
#include "core/text/TextWebObject.h"

#include "base/FileProperties.h"
#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "core/bridge/FunctionBinder.h"
#include "core/common/LocalURL.h"
#include "core/text/Fonts.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace pp {
namespace {

// The first language of the user's locale, for example "de" for "de_DE.UTF-8".
std::string userLanguage() {
    // g_get_language_names lists the locale's names, most specific first; only the first one is
    // used.
    const gchar* const* names = g_get_language_names();
    if (!names || !names[0]) return "en";
    std::string language = names[0];
    // Cuts off the territory, codeset and modifier, so "pt_BR.UTF-8" gives "pt". A "C" or "POSIX"
    // locale or an empty name gives "en".
    const size_t end = language.find_first_of("_.@");
    if (end != std::string::npos) language.resize(end);
    return language == "C" || language == "POSIX" || language.empty() ? "en" : language;
}

// Builds the local server address from the file name alone, percent-escaped with no reserved
// characters allowed, so a space becomes "%20".
std::string fontAddress(const std::filesystem::path& file) {
    const GCharPtr escaped(g_uri_escape_string(file.filename().c_str(), nullptr, FALSE));
    return localServerBase() + "/_data/fonts/" + escaped.get();
}

// Lists the regular files with a lowercase ".ttf" extension directly in the bundle's fonts folder,
// sorted by path. A missing or unreadable folder yields an empty list, because errors go to the
// error code instead of throwing.
std::vector<std::filesystem::path> bundleFontFiles(const Bundle& bundle) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(bundle.root() / TextWebObject::kFontsFolder, error)) {
        if (entry.path().extension() == ".ttf" && entry.is_regular_file(error)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

// Every key is required: at throws for a missing key and get_to throws for a mismatched type, so a
// malformed request fails before any rendering starts.
void from_json(const nlohmann::json& json, RenderTextRequest& request) {
    json.at("html").get_to(request.html);
    json.at("width").get_to(request.width);
    json.at("height").get_to(request.height);
    json.at("dpi").get_to(request.dpi);
    json.at("forceCenter").get_to(request.forceCenter);
}

void from_json(const nlohmann::json& json, RenderPreviewTextRequest& request) {
    json.at("html").get_to(request.html);
    json.at("width").get_to(request.width);
    json.at("height").get_to(request.height);
    json.at("targetWidth").get_to(request.targetWidth);
    json.at("forceCenter").get_to(request.forceCenter);
}

void to_json(nlohmann::json& json, const FontDescriptor& descriptor) {
    json = nlohmann::json{{"bold", descriptor.bold},
                          {"displayNames", {{"c", descriptor.displayName}}},
                          {"italic", descriptor.italic},
                          {"name", descriptor.name},
                          {"path", descriptor.path}};
}

TextWebObject::TextWebObject(std::shared_ptr<VQTextRenderer> renderer, std::shared_ptr<SerialQueue> workQueue,
                             std::shared_ptr<const Bundle> bundle, std::function<double()> scaleFactor)
    : m_renderer(std::move(renderer)),
      m_workQueue(std::move(workQueue)),
      m_bundle(std::move(bundle)),
      m_scaleFactor(std::move(scaleFactor)) {
    // Registration runs before the functions are bound, so bundle fonts are known before any
    // render can be queued.
    if (m_bundle) fonts::registerApplicationFonts(m_bundle->root() / kFontsFolder);
    FunctionBinder(*this, m_functions)
        .bind("renderHTML", &TextWebObject::renderHTML)
        .bind("renderPreviewHTML", &TextWebObject::renderPreviewHTML)
        .bind("getFonts", &TextWebObject::getFonts);
}

void TextWebObject::renderHTML(RenderTextRequest arguments, const Responder& responder) {
    render(responder, std::move(arguments.html), SizeMM{arguments.width, arguments.height}, arguments.dpi,
           arguments.forceCenter ? TextPlacement::forceCenter : TextPlacement::flowing);
}

void TextWebObject::renderPreviewHTML(RenderPreviewTextRequest arguments, const Responder& responder) {
    // A missing, non-finite or non-positive scale factor is treated as 1.
    double scale = m_scaleFactor ? m_scaleFactor() : 1.0;
    if (!std::isfinite(scale) || scale <= 0) scale = 1.0;
    // Finds the resolution at which width millimetres span targetWidth pixels, then multiplies it
    // by the device-pixel ratio; 300 pixels over 50.8 mm at ratio 2 gives 300 / 50.8 × 25.4 × 2 =
    // 300 dpi.
    const double dpi = arguments.targetWidth / arguments.width * 25.4 * scale;
    render(responder, std::move(arguments.html), SizeMM{arguments.width, arguments.height}, dpi,
           arguments.forceCenter ? TextPlacement::forceCenter : TextPlacement::flowing);
}

void TextWebObject::render(Responder responder, std::string html, SizeMM size, double dpi, TextPlacement placement) {
    // A resolution that is not a positive number or an image too large to hold is refused before
    // any work starts, like a box without area.
    const RenderInputProblem problem = VQTextRenderer::checkInput(size, dpi);
    // The rejection happens at once on the calling thread, not through the main queue.
    if (problem != RenderInputProblem::none) {
        log::error("Refusing to render text: box {} x {} mm at {} dpi", size.width, size.height, dpi);
        responder.reject(GeneralError::inputInvalid);
        return;
    }
    // The responder moves on to the main queue: the work queue must not keep the last reference to
    // the bridge (and through it to this object and its queue) once a job is done.
    m_workQueue->async([renderer = m_renderer, pending = std::move(responder), html = std::move(html), size, dpi,
                        placement]() mutable {
        // The renderer calls back before returning, filling these two; rendered stays empty when
        // the renderer refuses the input or fails to write.
        std::optional<std::filesystem::path> rendered;
        bool clipped = false;
        renderer->imageFromHTML(html, size, dpi, placement, [&](const auto& file, bool isClipped) {
            rendered = file;
            clipped = isClipped;
        });
        if (!rendered) {
            // A failed render rejects with an I/O error.
            mainqueue::post([pending = std::move(pending)] { pending.reject(GeneralError::io); });
            return;
        }
        // The checksum of a large file is read here rather than on the main thread.
        const FileProperties properties = filePropertiesOf(*rendered);
        // The answer carries the file's local URL, the clipping flag and the properties read
        // above.
        nlohmann::json response{{"url", LocalURL{*rendered}},      {"isClipped", clipped},
                                {"checksum", properties.checksum}, {"width", properties.width},
                                {"height", properties.height},     {"sizeInBytes", properties.sizeInBytes}};
        mainqueue::post([pending = std::move(pending), response = std::move(response)] { pending.fulfill(response); });
    });
}

void TextWebObject::getFonts(const Responder& responder) {
    // The const responder is copied into the job, and m_bundle is captured by shared pointer so
    // the job keeps the bundle alive.
    m_workQueue->async([bundle = m_bundle, pending = responder]() mutable {
        nlohmann::json list = nlohmann::json::array();
        // Without a bundle the page receives an empty array.
        if (bundle) list = fontList(*bundle, userLanguage());
        mainqueue::post([pending = std::move(pending), list = std::move(list)] { pending.fulfill(list); });
    });
}

// Collects a descriptor for each face in each bundle font file, with its server address and its
// family as both display name and name. It then adds each installed face whose family no
// application face uses, with the localized family as display name and no path. The set drops
// exact duplicates.
std::vector<FontDescriptor> TextWebObject::fontList(const Bundle& bundle, const std::string& language) {
    std::set<FontDescriptor> set;
    std::set<std::string> applicationFamilies;
    for (const auto& file : bundleFontFiles(bundle)) {
        const std::string address = fontAddress(file);
        for (const auto& face : fonts::facesInFile(file)) {
            set.insert(FontDescriptor{face.bold, face.family, face.italic, face.family, address});
            applicationFamilies.insert(face.family);
        }
    }
    for (const auto& face : fonts::systemFaces(language)) {
        // An application family hides every installed face of that family, so a bundle file with
        // only a regular face also hides an installed bold face.
        if (applicationFamilies.contains(face.family)) continue;
        set.insert(FontDescriptor{face.bold, face.localizedFamily, face.italic, face.family, ""});
    }
    std::vector<FontDescriptor> list(set.begin(), set.end());
    // Re-sorts by name only, then regular before bold, then upright before italic; stable_sort
    // keeps the set's order among equal keys. One name thus lists regular upright, regular italic,
    // bold upright, bold italic.
    std::stable_sort(list.begin(), list.end(), [](const FontDescriptor& a, const FontDescriptor& b) {
        if (a.name != b.name) return a.name < b.name;
        if (a.bold != b.bold) return !a.bold;
        return !a.italic && b.italic;
    });
    return list;
}

}  // namespace pp
