#pragma once

// A thread-safe in-memory cache from a hashable key to a value. Entries stay until they are
// removed; there is no count or cost limit. An optional delegate hears of removals. Any thread.

#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace pp {

template <typename Key, typename Value>
class Cache {
public:
    using WillEvict = std::function<void(const Value&)>;

    std::optional<Value> value(const Key& key) const {
        std::lock_guard lock(m_mutex);
        auto found = m_entries.find(key);
        if (found == m_entries.end()) return std::nullopt;
        return found->second;
    }
    void insert(const Key& key, Value value) {
        std::lock_guard lock(m_mutex);
        m_entries.insert_or_assign(key, std::move(value));
    }
    void remove(const Key& key) {
        std::optional<Value> removed;
        WillEvict delegate;
        {
            std::lock_guard lock(m_mutex);
            auto found = m_entries.find(key);
            if (found == m_entries.end()) return;
            removed = std::move(found->second);
            m_entries.erase(found);
            delegate = m_willEvict;
        }
        if (delegate) delegate(*removed);
    }
    void setDelegate(WillEvict willEvict) {
        std::lock_guard lock(m_mutex);
        m_willEvict = std::move(willEvict);
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<Key, Value> m_entries;
    WillEvict m_willEvict;
};

}  // namespace pp
