#pragma once

// Tells a callback whether the object that started it still exists. An object that hands itself to
// an asynchronous call (a GLib or WebKit operation, a main-queue task, a timer) keeps one
// `Liveness` member and gives the callback a `watch()`; the callback asks `alive()` before it
// touches the object. A watch never keeps the object alive. Used on the owner's thread only.

#include <memory>
#include <utility>

namespace pp {

class Liveness {
public:
    class Watch {
    public:
        bool alive() const { return !m_token.expired(); }

    private:
        friend class Liveness;
        explicit Watch(std::weak_ptr<const int> token) : m_token(std::move(token)) {}
        std::weak_ptr<const int> m_token;
    };

    Liveness() = default;
    // A copy would share the token and outlive the object it speaks for.
    Liveness(const Liveness&) = delete;
    Liveness& operator=(const Liveness&) = delete;

    Watch watch() const { return Watch(m_token); }

private:
    std::shared_ptr<const int> m_token = std::make_shared<const int>(0);
};

// `task` wrapped so that it does nothing once the owner behind `watch` is gone.
template <typename Task>
auto whileAlive(Liveness::Watch watch, Task task) {
    return [watch = std::move(watch), task = std::move(task)](auto&&... arguments) mutable {
        if (watch.alive()) task(std::forward<decltype(arguments)>(arguments)...);
    };
}

}  // namespace pp
