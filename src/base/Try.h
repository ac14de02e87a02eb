#pragma once

// One-line error propagation for Result:
//
//     auto file = PP_TRY(locate(path));       // the value, or the enclosing function returns the error
//     PP_TRY(storage.removeItem(path));        // a Result<void, E> works the same way
//
// The enclosing function must return a Result with the same error type. Where it answers with
// another error type, the converting form passes the error through a mapping first; the mapping
// gives the enclosing function's error, or the `Failure` it returns:
//
//     auto jar = PP_TRY_MAP(openJar(path), [](const std::string& why) { return LaunchFailure{why}; });
//
// Both macros use a GNU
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

// What a mapping gave, as the failure the enclosing function returns.
template <typename E>
Failure<E> asFailure(Failure<E> failure) {
    return failure;
}

template <typename E>
Failure<std::decay_t<E>> asFailure(E&& error) {
    return ::pp::fail(std::forward<E>(error));
}

}  // namespace pp::detail

#define PP_TRY(expression)                                        \
    ({                                                            \
        auto ppTryResult = (expression);                          \
        if (!ppTryResult) return ::pp::fail(ppTryResult.error()); \
        ::pp::detail::releaseValue(std::move(ppTryResult));       \
    })

#define PP_TRY_MAP(expression, mapping)                                                   \
    ({                                                                                    \
        auto ppTryResult = (expression);                                                  \
        if (!ppTryResult) return ::pp::detail::asFailure((mapping)(ppTryResult.error())); \
        ::pp::detail::releaseValue(std::move(ppTryResult));                               \
    })
