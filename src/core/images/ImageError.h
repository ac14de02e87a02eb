#pragma once

// The errors of the image library: the page's `GeneralError` cases, the renderer's five cases and
// platform (file system) errors with their message. Towards the page everything that is not a
// `GeneralError` is reported as `io`.

#include "core/common/GeneralError.h"

#include <string>

namespace pp {

enum class ImageRendererError {
    couldNotCreateSource,
    couldNotCreateDestination,
    couldNotCreateResizedImage,
    errorReadingMetadata,
    failedWriting,
};

std::string_view caseName(ImageRendererError error);

struct ImageError {
    enum class Kind { general, renderer, system };

    static ImageError of(GeneralError error) { return {Kind::general, error, {}, {}}; }
    static ImageError of(ImageRendererError error) { return {Kind::renderer, GeneralError::io, error, {}}; }
    static ImageError system(std::string message) { return {Kind::system, GeneralError::io, {}, std::move(message)}; }

    // The code the page receives.
    GeneralError bridgeError() const { return kind == Kind::general ? general : GeneralError::io; }
    std::string description() const;

    Kind kind = Kind::general;
    GeneralError general = GeneralError::io;
    ImageRendererError renderer = ImageRendererError::couldNotCreateSource;
    std::string message;
};

}  // namespace pp
