/*
 * Maps function names to handlers; a repeated name keeps the first handler and is recorded in
 * m_duplicates instead.
 */
#include "core/bridge/FunctionTable.h"

namespace pp {

FunctionTable::FunctionTable(std::initializer_list<std::pair<const std::string, WebFunction>> functions) {
    for (const auto& [name, function] : functions) add(name, function);
}

void FunctionTable::add(std::string name, WebFunction function) {
    if (m_functions.count(name)) {
        m_duplicates.push_back(std::move(name));
        return;
    }
    m_functions.emplace(std::move(name), std::move(function));
}

}  // namespace pp
