#pragma once

// The shared logger. Five levels; error and warning are on, info and debug too when a debugger
// was attached at start-up; verbose is never on. Callable from any thread.

#include <spdlog/spdlog.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace pp::log {

enum class Level { error, warning, info, debug, verbose };

// Letter of a level in the system-log line "<letter> | <message>".
std::string_view levelLetter(Level level);

// The system-log line for one message.
std::string formatSystemLine(Level level, std::string_view message);

enum class DebuggerState { attached, detached };
DebuggerState debuggerStateNow();

struct Setup {
    // Directory of the daily file log; empty for none.
    std::filesystem::path fileLogDirectory;
    DebuggerState debugger = DebuggerState::detached;
    // Extra levels for developers (PASSEPARTOUT_LOG=debug); never verbose.
    bool forceDebugLevels = false;
};

// Replaces the start-up stderr logger by the system log (syslog) and the daily file log keeping
// seven files. Returns the path of the current log file (empty without a file log).
std::filesystem::path setup(const Setup& setup);

// The file log's files, oldest first.
std::vector<std::filesystem::path> logFiles();

bool isEnabled(Level level);
void write(Level level, std::string_view message);

// Extra observer of every enabled message, for tests. Returns a token for `removeObserver`.
using Observer = std::function<void(Level, const std::string&)>;
int addObserver(Observer observer);
void removeObserver(int token);

template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
    write(Level::error, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void warning(fmt::format_string<Args...> format, Args&&... args) {
    write(Level::warning, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
    if (isEnabled(Level::info)) write(Level::info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
    if (isEnabled(Level::debug)) write(Level::debug, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void verbose(fmt::format_string<Args...> format, Args&&... args) {
    if (isEnabled(Level::verbose)) write(Level::verbose, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace pp::log
