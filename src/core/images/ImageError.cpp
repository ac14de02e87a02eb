/*
 * Turns image errors into text: a renderer error becomes its case name, a general one goes through
 * the caseName overload for GeneralError, and a system error gives its stored message.
 */
#include "core/images/ImageError.h"

namespace pp {

std::string_view caseName(ImageRendererError error) {
    switch (error) {
        case ImageRendererError::couldNotCreateSource: return "couldNotCreateSource";
        case ImageRendererError::couldNotCreateDestination: return "couldNotCreateDestination";
        case ImageRendererError::couldNotCreateResizedImage: return "couldNotCreateResizedImage";
        case ImageRendererError::errorReadingMetadata: return "errorReadingMetadata";
        case ImageRendererError::failedWriting: return "failedWriting";
    }
    // Reached only for a value outside the listed cases, such as one cast from an integer.
    return "unknown";
}

std::string ImageError::description() const {
    switch (kind) {
        case Kind::general: return std::string(caseName(general));
        case Kind::renderer: return std::string(caseName(renderer));
        case Kind::system: return message;
    }
    return {};
}

}  // namespace pp
