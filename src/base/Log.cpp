/*
 * Keeps one process-wide logger behind a mutex: a warning-level stderr logger until `setup` swaps
 * in syslog, stderr and an optional daily file sink. `write` checks an atomic level first, then
 * copies the logger and observers under the lock and uses them outside it. `toSpd` and `fromSpd`
 * map between the five levels here and spdlog's. `logFiles` lists the directory recorded by the
 * last `setup`.
 */
#include "base/Log.h"

#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>

namespace pp::log {
namespace {

// Verbose maps to trace, the lowest spdlog level, so it stays below both the debug and the warning
// thresholds that `setup` chooses.
spdlog::level::level_enum toSpd(Level level) {
    switch (level) {
        case Level::error: return spdlog::level::err;
        case Level::warning: return spdlog::level::warn;
        case Level::info: return spdlog::level::info;
        case Level::debug: return spdlog::level::debug;
        case Level::verbose: return spdlog::level::trace;
    }
    return spdlog::level::err;
}

// Critical and off, which `toSpd` never produces, fall back to error.
Level fromSpd(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return Level::verbose;
        case spdlog::level::debug: return Level::debug;
        case spdlog::level::info: return Level::info;
        case spdlog::level::warn: return Level::warning;
        default: return Level::error;
    }
}

// Formats system-log lines as "<letter> | <message>".
// The terminal copy ends each line with a line feed; syslog adds its own framing.
enum class LineEnd { none, newline };

// Formatter that turns a message into the system line; `clone` lets spdlog copy it while keeping
// the same line end.
class SystemLineFormatter final : public spdlog::formatter {
public:
    explicit SystemLineFormatter(LineEnd end) : m_end(end) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::string line =
            formatSystemLine(fromSpd(msg.level), std::string_view(msg.payload.data(), msg.payload.size()));
        if (m_end == LineEnd::newline) line += '\n';
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<formatter> clone() const override { return std::make_unique<SystemLineFormatter>(m_end); }

private:
    LineEnd m_end;
};

struct State {
    std::mutex mutex;
    std::shared_ptr<spdlog::logger> logger;
    std::filesystem::path fileDirectory;
    std::map<int, Observer> observers;
    int nextToken = 1;
};

State& state() {
    // Created on first use and never deleted, so a log call made while other statics are destroyed
    // at exit still finds it.
    static State* instance = [] {
        auto* created = new State;
        created->logger =
            std::make_shared<spdlog::logger>("passepartout", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        created->logger->set_level(spdlog::level::warn);
        return created;
    }();
    return *instance;
}

// The logger's threshold as a spdlog level number, read without the lock by `isEnabled`; it starts
// at warn, like the start-up logger.
std::atomic<int> g_level{static_cast<int>(spdlog::level::warn)};

}  // namespace

std::string_view levelLetter(Level level) {
    switch (level) {
        case Level::error: return "E";
        case Level::warning: return "W";
        case Level::info: return "I";
        case Level::debug: return "D";
        case Level::verbose: return "V";
    }
    return "";
}

// For example, a warning "disk full" becomes "W | disk full".
std::string formatSystemLine(Level level, std::string_view message) {
    std::string line(levelLetter(level));
    line += " | ";
    line += message;
    return line;
}

// A nonzero TracerPid means another process traces this one; "TracerPid:" is 10 characters, so
// `substr(10)` leaves the number, whose leading blanks `stol` skips. No status file or no such
// line counts as detached.
DebuggerState debuggerStateNow() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0) {
            const auto pid = std::stol(line.substr(10));
            return pid != 0 ? DebuggerState::attached : DebuggerState::detached;
        }
    }
    return DebuggerState::detached;
}

std::filesystem::path setup(const Setup& setup) {
    auto& s = state();
    std::vector<spdlog::sink_ptr> sinks;
    auto syslog = std::make_shared<spdlog::sinks::syslog_sink_mt>("passepartout", 0, LOG_USER, false);
    syslog->set_formatter(std::make_unique<SystemLineFormatter>(LineEnd::none));
    sinks.push_back(syslog);
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(std::make_unique<SystemLineFormatter>(LineEnd::newline));
    sinks.push_back(console);

    std::filesystem::path current;
    if (!setup.fileLogDirectory.empty()) {
        std::error_code ignored;
        // A creation error is ignored here.
        std::filesystem::create_directories(setup.fileLogDirectory, ignored);
        // One file a day, seven kept.
        auto daily = std::make_shared<spdlog::sinks::daily_file_sink_mt>(
            (setup.fileLogDirectory / "passepartout.log").string(), 0, 0, false, 7);
        // The sink rotates at midnight, appends to an existing file and keeps seven files; the
        // name of the file it writes now is what `setup` returns.
        current = daily->filename();
        sinks.push_back(daily);
    }

    auto logger = std::make_shared<spdlog::logger>("passepartout", sinks.begin(), sinks.end());
    // A debugger or the developer switch lowers the threshold to debug; verbose, mapped to trace,
    // stays off either way.
    const bool wide = setup.debugger == DebuggerState::attached || setup.forceDebugLevels;
    const auto level = wide ? spdlog::level::debug : spdlog::level::warn;
    logger->set_level(level);
    // Trace is the lowest level, so every message is flushed as soon as it is written.
    logger->flush_on(spdlog::level::trace);
    {
        // The swap is done under the lock, so a concurrent `write` uses either the old or the new
        // logger, and the old one lives on while any writer still holds its copy.
        std::lock_guard lock(s.mutex);
        s.logger = logger;
        s.fileDirectory = setup.fileLogDirectory;
    }
    // The level is published only after the new logger is in place.
    g_level = static_cast<int>(level);
    return current;
}

std::vector<std::filesystem::path> logFiles() {
    std::filesystem::path directory;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        directory = s.fileDirectory;
    }
    std::vector<std::filesystem::path> files;
    std::error_code error;
    if (directory.empty()) return files;
    // A directory that cannot be read sets `error` and yields no entries, so the result is empty.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (entry.is_regular_file() && entry.path().filename().string().rfind("passepartout", 0) == 0) {
            files.push_back(entry.path());
        }
    }
    // Daily files carry their date in the name, so the name order is the age order.
    std::sort(files.begin(), files.end());
    return files;
}

bool isEnabled(Level level) {
    // Spdlog levels rise with severity, from trace 0 up to err 4; with the threshold at warn (3),
    // info (2) is off and error (4) is on.
    return static_cast<int>(toSpd(level)) >= g_level.load();
}

void write(Level level, std::string_view message) {
    if (!isEnabled(level)) return;
    auto& s = state();
    std::shared_ptr<spdlog::logger> logger;
    std::vector<Observer> observers;
    {
        std::lock_guard lock(s.mutex);
        // Copies are taken under the lock and used outside it, so an observer may call
        // `addObserver` or `removeObserver` without deadlocking on the non-recursive mutex.
        logger = s.logger;
        for (const auto& [token, observer] : s.observers) observers.push_back(observer);
    }
    logger->log(toSpd(level), "{}", message);
    if (!observers.empty()) {
        const std::string text(message);
        // Observers are called in token order, which is the order they were added.
        for (const auto& observer : observers) observer(level, text);
    }
}

int addObserver(Observer observer) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Tokens only grow, so a removed token is never handed out again.
    const int token = s.nextToken++;
    s.observers.emplace(token, std::move(observer));
    return token;
}

void removeObserver(int token) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.observers.erase(token);
}

}  // namespace pp::log
