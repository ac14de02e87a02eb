#pragma once

// The in-process notification centre: observers register for a name; a post reaches every
// observer of that name on the main thread (synchronously when posted there, else through the
// main queue). Names carry the "VQ" prefix, for example "VQMWebViewDidCompleteInitialization".

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace pp {

struct Notification {
    std::string name;
    std::any object;
};

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;

    // Removes its observer when destroyed.
    class Token {
    public:
        Token() = default;
        Token(Token&&) noexcept = default;
        Token& operator=(Token&&) noexcept = default;
        ~Token();
        void reset();

    private:
        friend class NotificationCenter;
        Token(std::weak_ptr<NotificationCenter*> center, int id) : m_center(std::move(center)), m_id(id) {}
        std::weak_ptr<NotificationCenter*> m_center;
        int m_id = 0;
    };

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process's default centre.
    static NotificationCenter& shared();

    [[nodiscard]] Token addObserver(const std::string& name, Handler handler);
    void post(const std::string& name, std::any object = {});

private:
    void remove(int id);
    void deliver(const Notification& notification);

    struct Entry {
        std::string name;
        std::shared_ptr<Handler> handler;
    };
    std::mutex m_mutex;
    std::map<int, Entry> m_observers;
    int m_nextId = 1;
    std::shared_ptr<NotificationCenter*> m_self;
};

}  // namespace pp
