/*
 * Builds the bridge's web objects from the given parts: a fresh instance of each on every call,
 * except the files object, which is the shared one passed in. The four pointer parts are
 * dereferenced, so they must not be null. The text object gets its own serial queue named "text".
 */
#include "app/WebObjectRegistry.h"

#include "base/SerialQueue.h"
#include "core/file/FileWebObject.h"
#include "core/general/GeneralWebObject.h"
#include "core/general/NotificationsWebObject.h"
#include "core/images/PictureWebObject.h"
#include "core/text/TextWebObject.h"
#include "core/update/UpdateWebObject.h"

namespace pp::app {

std::vector<std::shared_ptr<WebObject>> buildWebObjectRegistry(const WebObjectParts& parts) {
    return {
        std::make_shared<GeneralWebObject>(*parts.general, *parts.closeManager, *parts.settings, *parts.notifications),
        std::make_shared<PictureWebObject>(parts.imageLibrary),
        parts.files,
        std::make_shared<TextWebObject>(parts.textRenderer, std::make_shared<SerialQueue>("text"), parts.bundle,
                                        parts.displayScaleFactor),
        std::make_shared<WebviewWebObject>(parts.modal),
        std::make_shared<NotificationsWebObject>(*parts.notifications),
        std::make_shared<UpdateWebObject>(parts.updates),
        std::make_shared<OrientationWebObject>(),
    };
}

}  // namespace pp::app
