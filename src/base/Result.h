/*
 * Holds either a value or an error in one std::variant, index 0 for the value and 1 for the error,
 * so ok() is just an index check. fail() wraps an error in Failure, so a return statement picks
 * the error constructor even when T and E are the same type. Accessors assert which side they
 * expect. The void specialisation keeps a default-constructed E and a flag instead.
 */
#pragma once

// A small value-or-error type. Errors cross component boundaries as values, never as exceptions.

#include <cassert>
#include <utility>
#include <variant>

namespace pp {

template <typename E>
struct Failure {
    E error;
};

template <typename E>
Failure<std::decay_t<E>> fail(E&& error) {
    return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
public:
    // in_place_index picks the alternative by position, so Result<std::string, std::string> still
    // stores a value here and an error in the Failure constructor.
    Result(T value) : m_storage(std::in_place_index<0>, std::move(value)) {}
    Result(Failure<E> failure) : m_storage(std::in_place_index<1>, std::move(failure.error)) {}

    bool ok() const { return m_storage.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(m_storage);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(m_storage);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(m_storage));
    }
    const E& error() const {
        assert(!ok());
        return std::get<1>(m_storage);
    }
    T valueOr(T fallback) const { return ok() ? std::get<0>(m_storage) : std::move(fallback); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, E> m_storage;
};

// Result of an operation that has no value of its own.
template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(Failure<E> failure) : m_error(std::move(failure.error)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const E& error() const {
        assert(m_failed);
        return m_error;
    }

private:
    E m_error{};
    bool m_failed = false;
};

}  // namespace pp
