#pragma once

// Move-only owners for GLib and other C library objects.

#include "base/CPtr.h"

#include <glib-object.h>

#include <memory>
#include <utility>

namespace pp {

// Holds one strong reference to a GObject.
template <typename T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (a "transfer full" return value).
    static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
    // Adds a reference of its own ("transfer none").
    static GObjectPtr retain(T* object) {
        if (object) g_object_ref(object);
        return GObjectPtr(object);
    }
    GObjectPtr(const GObjectPtr& other) : m_object(other.m_object) {
        if (m_object) g_object_ref(m_object);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~GObjectPtr() {
        if (m_object) g_object_unref(m_object);
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    T* release() { return std::exchange(m_object, nullptr); }
    void reset() { GObjectPtr().swapWith(*this); }

private:
    explicit GObjectPtr(T* object) : m_object(object) {}
    void swapWith(GObjectPtr& other) { std::swap(m_object, other.m_object); }
    T* m_object = nullptr;
};

using GFreeDeleter = ReleaseWith<g_free>;
using GCharPtr = CPtr<char, g_free>;
using GErrorPtr = CPtr<GError, g_error_free>;
using GBytesPtr = CPtr<GBytes, g_bytes_unref>;
using GChecksumPtr = CPtr<GChecksum, g_checksum_free>;
using GUriPtr = CPtr<GUri, g_uri_unref>;

// `text` parsed as a URI; null when it is none.
inline GUriPtr parseUri(const char* text, GUriFlags flags, GError** error = nullptr) {
    return GUriPtr(g_uri_parse(text, flags, error));
}

// Carries a shared reference through a C callback's user data: made with `toUserData` when the
// call starts, taken back exactly once with `fromUserData` inside the callback.
template <typename T>
gpointer toUserData(std::shared_ptr<T> object) {
    return new std::shared_ptr<T>(std::move(object));
}
template <typename T>
std::shared_ptr<T> fromUserData(gpointer data) {
    const std::unique_ptr<std::shared_ptr<T>> holder(static_cast<std::shared_ptr<T>*>(data));
    return std::move(*holder);
}

// Out-parameter helper: `someCall(..., error.out())`.
class GErrorHolder {
public:
    GError** out() { return &m_error; }
    explicit operator bool() const { return m_error != nullptr; }
    const char* message() const { return m_error ? m_error->message : ""; }
    const GError* get() const { return m_error; }
    ~GErrorHolder() {
        if (m_error) g_error_free(m_error);
    }
    GErrorHolder() = default;
    GErrorHolder(const GErrorHolder&) = delete;
    GErrorHolder& operator=(const GErrorHolder&) = delete;

private:
    GError* m_error = nullptr;
};

}  // namespace pp
