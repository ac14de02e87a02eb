#pragma once

// The web object "picture": the page's way to the image library. Lists root folders and folder
// contents in slices, counts and watches folders, hands out renditions as local server addresses,
// imports pictures from the network and keeps private copies of the pictures projects use.
//
// Threads: handlers run on the main thread. Root collection and listing starts run on the
// object's serial work queue, renditions on each picture's rendering queue, the extended data of
// cached renditions on the library's worker pool, list retention on the library's retention
// queue. Errors reported from other components are sent from the main queue.

#include "core/bridge/WebObject.h"
#include "core/images/ImageLibrary.h"
#include "core/images/WorkPool.h"

#include <memory>

namespace pp {

class PictureWebObject : public WebObject {
public:
    explicit PictureWebObject(std::shared_ptr<ImageLibrary> imageLibrary);

    std::string name() const override { return "picture"; }
    const FunctionTable& functions() const override { return m_functions; }

    const std::shared_ptr<ImageLibrary>& imageLibrary() const { return m_imageLibrary; }

private:
    enum class LoadKind { preview, scaled, scaledWithExtendedData, unscaled };

    HandlerResult getRootFolders(const WebRequest& request);
    HandlerResult getPictureCount(const WebRequest& request);
    HandlerResult getItems(const WebRequest& request);
    HandlerResult load(const WebRequest& request, LoadKind kind);
    HandlerResult checkImage(const WebRequest& request);
    HandlerResult importImage(const WebRequest& request);
    HandlerResult retainImage(const WebRequest& request);
    HandlerResult setRetainedImages(const WebRequest& request);
    HandlerResult releaseImage(const WebRequest& request);
    HandlerResult getRetainedImageContexts(const WebRequest& request);
    HandlerResult getRetainedImageInfo(const WebRequest& request);
    HandlerResult presentOpenPanel(const WebRequest& request);
    HandlerResult removeFolder(const WebRequest& request);
    HandlerResult watchFolder(const WebRequest& request);

    // Looks a folder up by identifier and continues with it; reports every failure itself.
    void withFolder(const WebRequest& request, const std::string& identifier,
                    std::function<void(std::shared_ptr<ImageFolder>)> next);
    void loadPicture(const WebRequest& request, std::shared_ptr<Image> image, LoadKind kind, int64_t size,
                     KeepPng keepPng);

    std::shared_ptr<ImageLibrary> m_imageLibrary;
    // Serial: one thread. A pool, so that the object may go away from one of its own tasks.
    std::unique_ptr<WorkPool> m_workQueue;
    FunctionTable m_functions;
};

// Rejects with the error's bridge code, from the main queue.
void reportError(const WebRequest& request, const ImageError& error);

// "http://127.0.0.1:<port>/__veq_proxy/host/path" stands for "https://host/path"; other addresses
// are used as they are.
std::string unwrapProxyAddress(const std::string& address);

}  // namespace pp
