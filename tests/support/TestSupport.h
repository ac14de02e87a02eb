#pragma once

// Helpers shared by the unit tests: temporary directories, log capture, main-loop pumping.

#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Paths.h"

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace pp::test {

// A fresh directory removed again at the end of the test.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string pattern = (parent / "pp-test-XXXXXX").string();
        m_path = g_mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Test mode as the application's "testing" argument sets it, while the scope lasts.
class TestModeScope {
public:
    explicit TestModeScope(bool enabled) : m_previous(testMode()) { setTestMode(enabled); }
    ~TestModeScope() { setTestMode(m_previous); }
    TestModeScope(const TestModeScope&) = delete;
    TestModeScope& operator=(const TestModeScope&) = delete;

private:
    bool m_previous;
};

// Collects every log line written while it exists.
class LogCapture {
public:
    LogCapture() {
        m_token = log::addObserver([this](log::Level level, const std::string& text) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(std::string(log::levelLetter(level)) + " | " + text);
        });
    }
    ~LogCapture() { log::removeObserver(m_token); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    bool contains(const std::string& needle) const {
        for (const auto& line : lines()) {
            if (line.find(needle) != std::string::npos) return true;
        }
        return false;
    }

private:
    int m_token = 0;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Runs the main context until nothing is pending any more (or the timeout passes).
inline void drainMainQueue(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) {
            // Nothing ready now; look once more after a moment for work posted from other threads.
            g_usleep(2000);
            if (!g_main_context_pending(nullptr)) return;
        }
    }
}

}  // namespace pp::test
