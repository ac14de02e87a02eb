/*
 * Collects crash reports left by earlier runs, asks the user about them and posts the accepted
 * ones one at a time. startCrashReports reads the secret, stores the configuration, gathers
 * pending reports, installs the signal handler with a header built from the bundle and passes the
 * reports to confirmCrashReports. The user's answer either deletes every file or starts send. send
 * posts one report and continues from that post's completion with updated counts until handled
 * reports the totals. Every asynchronous callback first checks a liveness watch and returns at
 * once when it no longer reports alive.
 */
#include "core/selfupdate/CrashReportManager.h"

#include "base/FileRead.h"
#include "base/Log.h"
#include "core/selfupdate/CrashHandler.h"

#include <cxxabi.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace pp {
namespace {

// Report files larger than this are skipped by pendingCrashReports and left in the directory.
constexpr size_t kMaximumReportSize = 4 * 1024 * 1024;

// Built once and written verbatim by the signal handler, as "application: <name>
// (<identifier>)\nversion: <short> (<build>)\nsystem: <sysname> <release> <machine>\nprocess:
// <pid>\n". The system line is left out when uname fails.
std::string reportHeader(const Bundle& bundle) {
    std::string header = "application: " + bundle.name() + " (" + bundle.identifier() + ")\n";
    header += "version: " + bundle.shortVersion() + " (" + bundle.buildNumber() + ")\n";
    struct utsname system {};
    if (::uname(&system) == 0) {
        header += std::string("system: ") + system.sysname + " " + system.release + " " + system.machine + "\n";
    }
    header += "process: " + std::to_string(::getpid()) + "\n";
    return header;
}

}  // namespace

FileLogger FileLogger::application() {
    return FileLogger{[] { return log::logFiles(); }};
}

// Works line by line on the text between '(' and the first '+' or ')' after it, and only when that
// text starts with "_Z". For "lib.so(_ZN2pp3runEv+0x1c)" the name is "_ZN2pp3runEv". Lines without
// '(', unnamed frames such as "lib.so(+0x1c)" and names the demangler rejects pass through
// unchanged.
std::string demangleBacktrace(const std::string& report) {
    std::istringstream lines(report);
    std::string result;
    std::string line;
    while (std::getline(lines, line)) {
        const auto open = line.find('(');
        const auto plus = open == std::string::npos ? std::string::npos : line.find_first_of("+)", open);
        if (plus != std::string::npos && line.compare(open + 1, 2, "_Z") == 0) {
            const std::string mangled = line.substr(open + 1, plus - open - 1);
            int status = 0;
            char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
            // __cxa_demangle allocates its result with malloc, so it is released with free; free
            // does nothing when the result is null.
            if (status == 0 && plain) line.replace(open + 1, mangled.size(), plain);
            std::free(plain);
        }
        result += line;
        // getline drops each newline, and this puts it back except after a final line that had
        // none, so the text keeps its line endings.
        if (!lines.eof()) result += '\n';
    }
    return result;
}

std::vector<CrashReport> pendingCrashReports(const std::filesystem::path& directory) {
    std::vector<CrashReport> reports;
    std::error_code error;
    // With an error_code, a missing or unreadable directory gives no entries instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const auto name = entry.path().filename().string();
        // Hidden files are reports still being written by a crashing process.
        if (name.empty() || name.front() == '.' || entry.path().extension() != kCrashReportExtension) continue;
        // Oversized, non-regular or unreadable files are skipped but not deleted.
        if (!entry.is_regular_file(error) || entry.file_size(error) > kMaximumReportSize) continue;
        if (auto text = readFile(entry.path())) reports.push_back({entry.path(), demangleBacktrace(*text)});
    }
    // Names carry the start time of the crashed run.
    std::sort(reports.begin(), reports.end(),
              [](const CrashReport& a, const CrashReport& b) { return a.file < b.file; });
    return reports;
}

CrashReportManager::CrashReportManager() = default;

CrashReportManager::~CrashReportManager() = default;

// A function-local static, so it is built on the first call and destroyed at process exit.
CrashReportManager& CrashReportManager::shared() {
    static CrashReportManager manager;
    return manager;
}

bool CrashReportManager::startCrashReports(FileLogger fileLogger, const Configuration& configuration) {
    // A repeated call returns true and does nothing. A missing bundle or UI returns false before
    // anything is stored.
    if (m_started || !configuration.bundle || !configuration.ui) return m_started;
    const std::string secret = configuration.bundle->infoValue(kCrashReportSecretInfoKey);
    // Without a secret nothing is stored and no handler is installed, so a later call can still
    // start the service.
    if (secret.empty()) return false;
    m_fileLogger = std::move(fileLogger);
    m_configuration = configuration;
    m_secret = secret;
    m_client = std::make_unique<SecureHttpClient>();
    m_started = true;
    // Reports of earlier runs are collected before this run's handler could add its own.
    std::vector<CrashReport> pending = pendingCrashReports(configuration.pendingDirectory);
    // A handler that cannot be installed is only logged: the service still counts as started, and
    // pending reports are still offered.
    if (configuration.signalHandler == Configuration::SignalHandler::install &&
        !installCrashHandler(configuration.pendingDirectory, reportHeader(*configuration.bundle))) {
        log::error("Crash reports: the crash handler cannot be installed in {}",
                   configuration.pendingDirectory.string());
    }
    // With no pending reports, no prompt appears and onReportsHandled is not called.
    if (!pending.empty()) confirmCrashReports(std::move(pending));
    return true;
}

std::vector<CrashReportAttachment> CrashReportManager::crashReportAttachments(const CrashReport&) const {
    // Without a logger or its file list, reports are sent with no attachments.
    if (!m_fileLogger || !m_fileLogger->logFiles) return {};
    std::vector<std::filesystem::path> files = m_fileLogger->logFiles();
    if (files.empty()) return {};
    // Newest first by the date in the name; the last one is the oldest file still kept.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.filename() > b.filename(); });
    auto text = readFile(files.back());
    if (!text) return {};
    return {CrashReportAttachment{"log", std::move(*text)}};
}

// The reports move into the answer callback, which owns them until they are sent or deleted.
bool CrashReportManager::confirmCrashReports(std::vector<CrashReport> reports) {
    const Bundle& bundle = *m_configuration.bundle;
    CrashReportPrompt prompt{bundle.localized("app.microsoftAppCenter.crashReport.title"),
                             bundle.localized("app.microsoftAppCenter.crashReport.message"),
                             bundle.localized("app.microsoftAppCenter.crashReport.buttonNotSend"),
                             bundle.localized("app.microsoftAppCenter.crashReport.buttonSend")};
    auto alive = m_liveness.watch();
    m_configuration.ui->askToSendCrashReport(
        prompt, [this, alive, reports = std::move(reports)](CrashReportDecision decision) mutable {
            // An answer that arrives after the watch stops reporting alive leaves the files for
            // the next start.
            if (!alive.alive()) return;
            // Sending starts at the first report with both counters at zero.
            if (decision == CrashReportDecision::send) return send(std::move(reports), 0, 0, 0);
            for (const CrashReport& report : reports) {
                std::error_code ignored;
                // Removal errors are ignored; a file that remains would be offered again at the
                // next start.
                std::filesystem::remove(report.file, ignored);
            }
            log::info("Crash reports: the user chose not to send {} report(s)", reports.size());
            handled(0, 0);
        });
    return true;
}

// Posts reports[index] and calls itself from that post's completion with index + 1, moving the
// vector along, so posts never overlap. Example: with three reports where only the second post
// fails, the run ends in handled(2, 1).
void CrashReportManager::send(std::vector<CrashReport> reports, size_t index, size_t sent, size_t pending) {
    if (index == reports.size()) return handled(sent, pending);
    // The address is read again for each report, so every step applies the same https check.
    const std::string address = m_configuration.bundle->infoValue(kCrashReportURLInfoKey);
    if (!isSecureAddress(address)) {
        // The secret only ever travels over TLS; the reports wait for a usable address.
        log::warning("Crash reports: no https report address is configured; {} report(s) stay pending",
                     reports.size() - index);
        // Counts every unsent report as pending. Example: five reports stopped at index 2 add 3 to
        // pending.
        return handled(sent, pending + reports.size() - index);
    }
    const CrashReport& report = reports[index];
    // The report goes in the form field "report" under its own file name; each attachment uses its
    // fileName for both the field and the file name.
    std::vector<FormPart> parts{{"report", report.file.filename().string(), "text/plain; charset=utf-8", report.text}};
    for (auto& attachment : crashReportAttachments(report)) {
        parts.push_back(
            {attachment.fileName, attachment.fileName, "text/plain; charset=utf-8", std::move(attachment.text)});
    }
    auto alive = m_liveness.watch();
    m_client->postForm(
        address, {{"Authorization", "Bearer " + m_secret}}, parts,
        [this, alive, reports = std::move(reports), index, sent, pending](Result<unsigned, HttpError> result) mutable {
            if (!alive.alive()) return;
            if (result) {
                std::error_code ignored;
                // Only a successful post deletes the file; a failed one keeps it for the next
                // start.
                std::filesystem::remove(reports[index].file, ignored);
                ++sent;
            } else {
                log::warning("Crash reports: {} stays pending: {}", reports[index].file.filename().string(),
                             result.error().message);
                ++pending;
            }
            send(std::move(reports), index + 1, sent, pending);
        });
}

void CrashReportManager::handled(size_t sent, size_t pending) {
    if (sent > 0) log::info("Crash reports: {} report(s) sent", sent);
    // Runs once per confirmation: after a refusal with (0, 0), otherwise after the last report.
    if (onReportsHandled) onReportsHandled(sent, pending);
}

}  // namespace pp
