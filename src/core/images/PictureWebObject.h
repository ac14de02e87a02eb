#pragma once

// The web object "picture": the page's way to the image library. Lists root folders and folder
// contents in slices, counts and watches folders, hands out renditions as local server addresses,
// imports pictures from the network and keeps private copies of the pictures projects use.
//
// Threads: handlers run on the main thread. Root collection and listing starts run on the
// object's serial work queue, renditions on each picture's rendering queue, the extended data of
// cached renditions on the library's worker pool, list retention on the library's retention
// queue. Errors reported from other components are sent from the main queue.

#include "base/WorkPool.h"
#include "core/bridge/WebObject.h"
#include "core/images/ImageLibrary.h"

#include <memory>

namespace pp {

class PictureWebObject final : public WebObject {
public:
    explicit PictureWebObject(std::shared_ptr<ImageLibrary> imageLibrary);

    std::string name() const override { return "picture"; }
    const FunctionTable& functions() const override { return m_functions; }

    const std::shared_ptr<ImageLibrary>& imageLibrary() const { return m_imageLibrary; }

private:
    enum class LoadKind { preview, scaled, scaledWithExtendedData, unscaled };

    HandlerResult getRootFolders(const Responder& responder);
    HandlerResult getPictureCount(std::string identifier, const Responder& responder);
    HandlerResult getItems(std::string identifier, const Responder& responder);
    HandlerResult load(nlohmann::json json, const Responder& responder, LoadKind kind);
    HandlerResult checkImage(std::string identifier, const Responder& responder);
    HandlerResult importImage(nlohmann::json json, const Responder& responder);
    HandlerResult retainImage(nlohmann::json json, const Responder& responder);
    HandlerResult setRetainedImages(nlohmann::json json, const Responder& responder);
    HandlerResult releaseImage(nlohmann::json json, const Responder& responder);
    HandlerResult getRetainedImageContexts(const Responder& responder);
    HandlerResult getRetainedImageInfo(nlohmann::json json, const Responder& responder);
    HandlerResult presentOpenPanel();
    HandlerResult removeFolder(std::string identifier, const Responder& responder);
    HandlerResult watchFolder(std::string identifier, const Responder& responder);

    // Looks a folder up by identifier and continues with it; reports every failure itself.
    void withFolder(const Responder& responder, const std::string& identifier,
                    std::function<void(std::shared_ptr<ImageFolder>)> next);
    void loadPicture(const Responder& responder, std::shared_ptr<Image> image, LoadKind kind, int64_t size,
                     KeepPng keepPng);

    std::shared_ptr<ImageLibrary> m_imageLibrary;
    // Serial: one thread. A pool, so that the object may go away from one of its own tasks.
    std::unique_ptr<WorkPool> m_workQueue;
    FunctionTable m_functions;
};

// Rejects with the error's bridge code, from the main queue.
void reportError(const Responder& responder, const ImageError& error);

// "http://127.0.0.1:<port>/__veq_proxy/host/path" stands for "https://host/path"; other addresses
// are used as they are.
std::string unwrapProxyAddress(const std::string& address);

}  // namespace pp
