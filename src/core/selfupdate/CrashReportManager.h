#pragma once

// The crash-report manager. When Info.json carries a secret ("CRASH_REPORT_APP_SECRET"), starting
// it installs the fatal-signal handler that writes reports into the pending-reports directory. At
// that start, reports left by an earlier run are shown to the user with the confirmation
// ("app.microsoftAppCenter.crashReport…" texts); only on consent they are posted, each with the
// oldest kept log file as the attachment "log", to the report address in Info.json
// ("CRASH_REPORT_URL", https only) with the secret as the bearer credential. A report whose
// sending fails stays pending for the next start; declined reports are deleted.
//
// Main thread only, except `crashReportAttachments`, which only reads files.

#include "base/Bundle.h"
#include "base/Liveness.h"
#include "core/selfupdate/SecureHttpClient.h"
#include "core/selfupdate/SelfUpdateUI.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pp {

inline constexpr const char* kCrashReportSecretInfoKey = "CRASH_REPORT_APP_SECRET";
inline constexpr const char* kCrashReportURLInfoKey = "CRASH_REPORT_URL";

struct CrashReport {
    std::filesystem::path file;
    std::string text;
};

struct CrashReportAttachment {
    std::string fileName;
    std::string text;
};

// The application's daily file log, as far as crash reports need it.
struct FileLogger {
    std::function<std::vector<std::filesystem::path>()> logFiles;
    // The application's own file log (`log::logFiles`).
    static FileLogger application();
};

// The report text with the C++ names in its backtrace lines demangled
// ("lib.so(_ZN2pp3runEv+0x1c) [0x…]" becomes "lib.so(pp::run()+0x1c) [0x…]").
std::string demangleBacktrace(const std::string& report);

// The whole reports in `directory`, oldest first, their backtraces demangled.
std::vector<CrashReport> pendingCrashReports(const std::filesystem::path& directory);

class CrashReportManager {
public:
    CrashReportManager();
    ~CrashReportManager();
    CrashReportManager(const CrashReportManager&) = delete;
    CrashReportManager& operator=(const CrashReportManager&) = delete;

    // The process's manager, created on first use.
    static CrashReportManager& shared();

    struct Configuration {
        const Bundle* bundle = nullptr;
        SelfUpdateUI* ui = nullptr;
        std::filesystem::path pendingDirectory;
        // Whether to install the signal handler; tests that only send reports leave it off.
        enum class SignalHandler { install, skip } signalHandler = SignalHandler::install;
    };

    // Called once at launch. Without a secret nothing happens and the file logger is not kept.
    // Answers whether the service started.
    bool startCrashReports(FileLogger fileLogger, const Configuration& configuration);

    bool isStarted() const { return m_started; }
    bool holdsFileLogger() const { return m_fileLogger.has_value(); }

    // The attachments of one report: the oldest kept log file as "log", or none.
    std::vector<CrashReportAttachment> crashReportAttachments(const CrashReport& report) const;

    // Asks the user about the pending reports and sends or deletes them as answered. Answers true:
    // the confirmation has been taken over.
    bool confirmCrashReports(std::vector<CrashReport> reports);

    // Called after each confirmation has been carried out, with the number of reports sent and of
    // those that stay pending. For the application's log and for tests.
    std::function<void(size_t sent, size_t pending)> onReportsHandled;

private:
    void send(std::vector<CrashReport> reports, size_t index, size_t sent, size_t pending);
    void handled(size_t sent, size_t pending);

    bool m_started = false;
    std::optional<FileLogger> m_fileLogger;
    Configuration m_configuration;
    std::string m_secret;
    std::unique_ptr<SecureHttpClient> m_client;
    Liveness m_liveness;
};

}  // namespace pp
