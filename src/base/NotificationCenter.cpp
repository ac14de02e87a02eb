/*
 * Stores observers by increasing id under a mutex, each with a shared handler. The centre's
 * pointer sits in `m_self`, which tokens and queued posts hold only weakly, so neither reaches a
 * centre that has been destroyed. A post made on the main thread is delivered at once, and one
 * from any other thread goes through the main queue.
 */
#include "base/NotificationCenter.h"

#include "base/MainQueue.h"

#include <vector>

namespace pp {

NotificationCenter::Token::~Token() {
    reset();
}

void NotificationCenter::Token::reset() {
    // Once the centre is gone the lock fails, and reset only drops the weak pointer.
    if (auto center = m_center.lock()) (*center)->remove(m_id);
    m_center.reset();
}

NotificationCenter::NotificationCenter() : m_self(std::make_shared<NotificationCenter*>(this)) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::shared() {
    static auto* center = new NotificationCenter;
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Handler handler) {
    std::lock_guard lock(m_mutex);
    const int id = m_nextId++;
    m_observers.emplace(id, Entry{name, std::make_shared<Handler>(std::move(handler))});
    return Token(m_self, id);
}

void NotificationCenter::remove(int id) {
    std::lock_guard lock(m_mutex);
    m_observers.erase(id);
}

void NotificationCenter::post(const std::string& name, std::any object) {
    Notification notification{name, std::move(object)};
    if (mainqueue::isMainThread()) {
        deliver(notification);
        return;
    }
    std::weak_ptr<NotificationCenter*> self = m_self;
    mainqueue::post([self, notification = std::move(notification)] {
        // A post is dropped if the centre is destroyed before the queued task runs.
        if (auto center = self.lock()) (*center)->deliver(notification);
    });
}

void NotificationCenter::deliver(const Notification& notification) {
    std::vector<std::shared_ptr<Handler>> handlers;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, entry] : m_observers) {
            if (entry.name == notification.name) handlers.push_back(entry.handler);
        }
    }
    // Handlers are called outside the lock, so a handler may add or remove observers. Its shared
    // copy keeps a handler alive even when it is removed during this delivery, and it is still
    // called this time.
    for (const auto& handler : handlers) (*handler)(notification);
}

}  // namespace pp
