#pragma once

// The fatal-signal handler of the crash reporter. On SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT it
// writes one report (signal, faulting address, thread, time, the versions given at installation
// and a symbolised backtrace) into the pending-reports directory and then lets the signal take its
// default action, so the process still ends as it would have.
//
// The handler uses async-signal-safe calls only: the report's path and header are formatted at
// installation, the report is written with open/write/close into a hidden partial file and renamed
// to "<name>.report" when complete, so a half-written report is never taken for a whole one. It
// runs on an alternate signal stack so that a stack overflow of the installing thread is reported
// too. Install from the main thread, once.

#include <filesystem>
#include <string>

namespace pp {

inline constexpr const char* kCrashReportExtension = ".report";

// Installs the handler for the rest of the process. `header` is written verbatim at the start of
// every report (for example "application: ...\nversion: ...\n"). False when the directory cannot
// be made or the handler cannot be installed.
bool installCrashHandler(const std::filesystem::path& pendingDirectory, const std::string& header);

bool crashHandlerInstalled();

}  // namespace pp
