#pragma once

// One-line error propagation for Result:
//
//     auto file = PP_TRY(locate(path));       // the value, or the enclosing function returns the error
//     PP_TRY(storage.removeItem(path));        // a Result<void, E> works the same way
//
// The enclosing function must return a Result with the same error type. The macro uses a GNU
// statement expression (GCC and Clang), like the TRY macros it is modelled on; the value is moved
// out, never copied.

#include "base/Result.h"

#include <type_traits>
#include <utility>

namespace pp::detail {

template <typename T, typename E>
T releaseValue(Result<T, E>&& result) {
    return std::move(result).value();
}

template <typename E>
void releaseValue(Result<void, E>&&) {}

}  // namespace pp::detail

#define PP_TRY(expression)                                        \
    ({                                                            \
        auto ppTryResult = (expression);                          \
        if (!ppTryResult) return ::pp::fail(ppTryResult.error()); \
        ::pp::detail::releaseValue(std::move(ppTryResult));       \
    })
