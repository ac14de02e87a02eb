/*
 * Installs handlers for five fatal signals that write one crash report using only data prepared in
 * advance. installCrashHandler formats both file paths into static buffers, copies the header,
 * warms up backtrace, sets an alternate stack and registers onFatalSignal; after that the globals
 * are only read. On a fault, the first handler to arrive calls writeReport, which fills the hidden
 * partial file and renames it to the report path. The handler then restores the default action and
 * raises the signal again.
 */
#include "core/selfupdate/CrashHandler.h"

#include "base/Paths.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace pp {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Both paths must fit together with their terminating zero; copyPath refuses longer ones, and
// installation then fails.
constexpr size_t kPathCapacity = 4096;
constexpr size_t kAlternateStackSize = 64 * 1024;
constexpr int kMaximumFrames = 128;

// Everything the handler reads is prepared at installation and never freed.
char g_partialPath[kPathCapacity];
char g_reportPath[kPathCapacity];
const char* g_header = nullptr;
size_t g_headerLength = 0;
// Set by the first handler to enter and never cleared, so at most one report is written per
// process.
volatile sig_atomic_t g_handling = 0;
bool g_installed = false;

// Retries a write cut short by a signal and carries on after partial writes; any other error or a
// zero-byte write drops the rest silently, because the handler has no way to report it.
void writeAll(int descriptor, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(descriptor, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

void writeText(int descriptor, const char* text) {
    writeAll(descriptor, text, std::strlen(text));
}

// Formats without allocating or using stdio by filling the buffer from its end. Example: 255 in
// base 16 puts 'f','f' in the last two slots and writes "ff"; zero still writes "0" because the
// loop body runs once.
void writeNumber(int descriptor, uint64_t value, unsigned base = 10) {
    char buffer[32];
    size_t position = sizeof(buffer);
    do {
        const unsigned digit = static_cast<unsigned>(value % base);
        buffer[--position] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
    } while (value > 0 && position > 0);
    writeAll(descriptor, buffer + position, sizeof(buffer) - position);
}

const char* signalName(int signalNumber) {
    switch (signalNumber) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
    }
    return "signal";
}

void writeReport(int signalNumber, const siginfo_t* info) {
    // O_TRUNC overwrites whatever is already at the partial path, and O_NOFOLLOW refuses a
    // symbolic link there. If the open fails, no report is written, but the handler still goes on
    // to the default action.
    const int descriptor = ::open(g_partialPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) return;
    writeAll(descriptor, g_header, g_headerLength);
    writeText(descriptor, "signal: ");
    writeNumber(descriptor, static_cast<uint64_t>(signalNumber));
    writeText(descriptor, " ");
    writeText(descriptor, signalName(signalNumber));
    writeText(descriptor, "\naddress: 0x");
    writeNumber(descriptor, info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0, 16);
    writeText(descriptor, "\ntime: ");
    writeNumber(descriptor, static_cast<uint64_t>(::time(nullptr)));
    // The kernel thread id equals the process id only on the main thread, which the check below
    // uses.
    const long thread = ::syscall(SYS_gettid);
    writeText(descriptor, "\nthread: ");
    writeNumber(descriptor, static_cast<uint64_t>(thread));
    // Linux thread names hold at most 15 characters plus the terminator; the zeroed buffer keeps
    // the name terminated.
    char threadName[17] = {};
    if (::prctl(PR_GET_NAME, threadName, 0, 0, 0) == 0) {
        writeText(descriptor, " ");
        writeText(descriptor, threadName);
    }
    if (thread == ::getpid()) writeText(descriptor, " (main thread)");
    writeText(descriptor, "\nbacktrace:\n");
    void* frames[kMaximumFrames];
    const int count = ::backtrace(frames, kMaximumFrames);
    ::backtrace_symbols_fd(frames, count, descriptor);
    ::fsync(descriptor);
    ::close(descriptor);
    ::rename(g_partialPath, g_reportPath);
}

void onFatalSignal(int signalNumber, siginfo_t* info, void*) {
    // A second fault while reporting (or a fault on another thread at the same time) goes
    // straight to the default action.
    if (!g_handling) {
        g_handling = 1;
        writeReport(signalNumber, info);
    }
    // Resetting to SIG_DFL before raising keeps the raised signal from entering this handler
    // again.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signalNumber, &defaultAction, nullptr);
    // Delivered when the handler returns, with the default action: the process ends as it would
    // have without us (core dump included).
    ::raise(signalNumber);
}

bool copyPath(char* target, const std::string& path) {
    if (path.size() + 1 > kPathCapacity) return false;
    std::memcpy(target, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

bool crashHandlerInstalled() {
    return g_installed;
}

bool installCrashHandler(const std::filesystem::path& pendingDirectory, const std::string& header) {
    if (g_installed) return true;
    if (!createPrivateDirectory(pendingDirectory)) return false;
    // The name is fixed at installation as "crash-<seconds>-<pid>". The report and partial paths
    // share it, so the rename pairs them.
    const std::string name = "crash-" + std::to_string(::time(nullptr)) + "-" + std::to_string(::getpid());
    if (!copyPath(g_reportPath, (pendingDirectory / (name + kCrashReportExtension)).string()) ||
        !copyPath(g_partialPath, (pendingDirectory / ("." + name + ".partial")).string())) {
        return false;
    }
    // Never freed, because the handler may read it at any moment until the process ends.
    auto* headerCopy = new char[header.size() + 1];
    std::memcpy(headerCopy, header.c_str(), header.size() + 1);
    g_header = headerCopy;
    g_headerLength = header.size();

    // backtrace() loads libgcc on first use, which allocates; do it now, not inside the handler.
    void* frames[2];
    ::backtrace(frames, 2);

    // sigaltstack applies only to the calling thread; other threads that fault run the handler on
    // their own stacks.
    stack_t alternate{};
    alternate.ss_sp = ::operator new(kAlternateStackSize);
    alternate.ss_size = kAlternateStackSize;
    alternate.ss_flags = 0;
    if (::sigaltstack(&alternate, nullptr) != 0) return false;

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    // SA_SIGINFO supplies the siginfo that holds the faulting address. SA_ONSTACK switches to the
    // alternate stack where one is set.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : kFatalSignals) {
        if (::sigaction(signalNumber, &action, nullptr) != 0) return false;
    }
    // Set only after every registration has succeeded. A failure part way leaves it false, so a
    // later call runs the whole installation again.
    g_installed = true;
    return true;
}

}  // namespace pp
