#pragma once

// A web object's function table: function name -> handler. A name given twice is not dropped:
// the table remembers it, and the registry refuses the object at start-up (MessageHandler::create).

#include "core/bridge/WebRequest.h"

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pp {

using WebFunction = std::function<HandlerResult(const WebRequest&)>;

class FunctionTable {
public:
    using Map = std::map<std::string, WebFunction>;
    using const_iterator = Map::const_iterator;

    FunctionTable() = default;
    FunctionTable(std::initializer_list<std::pair<const std::string, WebFunction>> functions);

    // Adds a function; a name that is already taken is recorded as a duplicate and keeps its first
    // handler.
    void add(std::string name, WebFunction function);

    const_iterator find(const std::string& name) const { return m_functions.find(name); }
    const_iterator begin() const { return m_functions.begin(); }
    const_iterator end() const { return m_functions.end(); }
    size_t size() const { return m_functions.size(); }
    size_t count(const std::string& name) const { return m_functions.count(name); }

    // The names that were given more than once, in the order of their second registration.
    const std::vector<std::string>& duplicates() const { return m_duplicates; }

private:
    Map m_functions;
    std::vector<std::string> m_duplicates;
};

}  // namespace pp
