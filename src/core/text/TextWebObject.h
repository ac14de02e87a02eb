#pragma once

// The web object "text": renders the page's HTML text boxes to PNG files ("renderHTML" at a
// resolution, "renderPreviewHTML" at a width on screen) and lists the fonts the page may use
// ("getFonts"). Calls arrive on the main thread and return at once; rendering and font listing run
// on the work queue, one job at a time, and every answer is sent from the main queue.
//
// Construction registers the bundle's fonts ("sync/bundleStorage/fonts") with fontconfig for this
// process, so the renderer can use them.

#include "base/Bundle.h"
#include "base/SerialQueue.h"
#include "core/bridge/WebObject.h"
#include "core/text/VQTextRenderer.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pp {

struct RenderTextRequest {
    std::string html;
    double width = 0;
    double height = 0;
    double dpi = 0;
    bool forceCenter = false;
};
void from_json(const nlohmann::json& json, RenderTextRequest& request);

struct RenderPreviewTextRequest {
    std::string html;
    double width = 0;
    double height = 0;
    double targetWidth = 0;
    bool forceCenter = false;
};
void from_json(const nlohmann::json& json, RenderPreviewTextRequest& request);

struct FontDescriptor {
    bool bold = false;
    std::string displayName;  // Sent as "displayNames": {"c": ...}.
    bool italic = false;
    std::string name;
    std::string path;  // The font file's address on the local server; empty for a system font.
    // clang-tidy 14 mistakes the defaulted comparison for a literal 0.
    auto operator<=>(const FontDescriptor&) const = default;  // NOLINT(modernize-use-nullptr)
};
void to_json(nlohmann::json& json, const FontDescriptor& descriptor);

class TextWebObject final : public WebObject {
public:
    // The folder of the bundle's fonts, below the bundle root.
    static constexpr const char* kFontsFolder = "sync/bundleStorage/fonts";

    // `scaleFactor` gives the display's device-pixel ratio (1 when there is no display); it is
    // asked on the main thread.
    TextWebObject(std::shared_ptr<VQTextRenderer> renderer, std::shared_ptr<SerialQueue> workQueue,
                  std::shared_ptr<const Bundle> bundle, std::function<double()> scaleFactor);

    std::string name() const override { return "text"; }
    const FunctionTable& functions() const override { return m_functions; }

    // The font set in the page's order: application faces with their addresses, then the installed
    // families that the application does not shadow; by name, regular before bold, upright before
    // italic.
    static std::vector<FontDescriptor> fontList(const Bundle& bundle, const std::string& language);

private:
    void renderHTML(RenderTextRequest arguments, const Responder& responder);
    void renderPreviewHTML(RenderPreviewTextRequest arguments, const Responder& responder);
    void getFonts(const Responder& responder);
    void render(Responder responder, std::string html, SizeMM size, double dpi, TextPlacement placement);

    std::shared_ptr<VQTextRenderer> m_renderer;
    std::shared_ptr<SerialQueue> m_workQueue;
    std::shared_ptr<const Bundle> m_bundle;
    std::function<double()> m_scaleFactor;
    FunctionTable m_functions;
};

}  // namespace pp
