#include "core/images/ImageFileProperties.h"

#include "base/Bundle.h"
#include "base/Text.h"
#include "core/images/ImageCodecs.h"

namespace pp {

ImageFileProperties ImageFileProperties::of(const std::filesystem::path& file) {
    ImageFileProperties properties;
    if (auto bytes = readFile(file)) {
        properties.checksum = md5Base64(*bytes);
        properties.byteSize = static_cast<int64_t>(bytes->size());
    }
    if (auto size = codecs::pixelSize(file)) {
        properties.pixelWidth = size->first;
        properties.pixelHeight = size->second;
    }
    return properties;
}

}  // namespace pp
