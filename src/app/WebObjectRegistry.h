#pragma once

// The bridge's registry: every web object the page can call, in the registry's fixed order. The
// application builds it once from its services; tests build it from their own to compare the
// registered functions with what the page-side bridge offers.

#include "app/ModalWebView.h"
#include "core/bridge/WebObject.h"

#include <functional>
#include <memory>
#include <vector>

namespace pp {
class Bundle;
class CloseManager;
class DeviceStorageManager;
class FileWebObject;
class GeneralManager;
class ImageLibrary;
class IncrementalUpdateManager;
class NotificationCenter;
class VQTextRenderer;
}  // namespace pp

namespace pp::app {

// What the web objects are made with. The objects only keep these; none is used while building.
struct WebObjectParts {
    GeneralManager* general = nullptr;
    CloseManager* closeManager = nullptr;
    DeviceStorageManager* settings = nullptr;
    NotificationCenter* notifications = nullptr;
    std::shared_ptr<ImageLibrary> imageLibrary;
    std::shared_ptr<FileWebObject> files;
    std::shared_ptr<VQTextRenderer> textRenderer;
    std::shared_ptr<const Bundle> bundle;
    std::function<double()> displayScaleFactor;
    ModalWebViewEnvironment modal;
    std::function<IncrementalUpdateManager&()> updates;
};

std::vector<std::shared_ptr<WebObject>> buildWebObjectRegistry(const WebObjectParts& parts);

}  // namespace pp::app
