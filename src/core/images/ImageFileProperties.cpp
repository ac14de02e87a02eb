#include "core/images/ImageFileProperties.h"

#include "base/FileProperties.h"
#include "core/images/ImageCodecs.h"

namespace pp {

ImageFileProperties ImageFileProperties::of(const std::filesystem::path& file) {
    ImageFileProperties properties;
    // The checksum is streamed: renditions and originals are never read whole into memory here.
    properties.checksum = fileChecksum(file).value_or("");
    properties.byteSize = static_cast<int64_t>(fileSizeInBytes(file).value_or(0));
    if (auto size = codecs::pixelSize(file)) {
        properties.pixelWidth = size->first;
        properties.pixelHeight = size->second;
    }
    return properties;
}

}  // namespace pp
