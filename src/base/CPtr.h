#pragma once

// A unique owner for an object of a C library that is released with one function call.

#include <memory>

namespace pp {

// Releases with the library's release function: `CPtr<GRegex, g_regex_unref>` owns a GRegex.
template <auto release>
struct ReleaseWith {
    template <typename T>
    void operator()(T* object) const {
        release(object);
    }
};
template <typename T, auto release>
using CPtr = std::unique_ptr<T, ReleaseWith<release>>;

}  // namespace pp
