#pragma once

// A private D-Bus message bus for one test, and a PackageKit stand-in on it written in Python
// (fake_packagekit.py) that behaves as the test tells it and records what it was asked.

#include "base/GObjectPtr.h"

#include <gio/gio.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pp::test {

// Starts `arguments` with its standard output read by the test; the process is ended with the
// object. `firstLine` is what it printed first (empty when it ended without a line).
class ReportingProcess {
public:
    explicit ReportingProcess(const std::vector<std::string>& arguments) {
        std::vector<const char*> argv;
        for (const auto& argument : arguments) argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        GErrorHolder error;
        m_process =
            GObjectPtr<GSubprocess>::adopt(g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, error.out()));
        if (!m_process) return;
        m_stdout =
            GObjectPtr<GDataInputStream>::adopt(g_data_input_stream_new(g_subprocess_get_stdout_pipe(m_process.get())));
        if (GCharPtr line{g_data_input_stream_read_line(m_stdout.get(), nullptr, nullptr, nullptr)}) {
            m_firstLine = line.get();
        }
    }
    ~ReportingProcess() {
        if (!m_process) return;
        g_subprocess_send_signal(m_process.get(), SIGTERM);
        g_subprocess_wait(m_process.get(), nullptr, nullptr);
    }
    ReportingProcess(const ReportingProcess&) = delete;
    ReportingProcess& operator=(const ReportingProcess&) = delete;

    const std::string& firstLine() const { return m_firstLine; }

private:
    GObjectPtr<GSubprocess> m_process;
    GObjectPtr<GDataInputStream> m_stdout;
    std::string m_firstLine;
};

// A bus of its own: nothing on it but what the test puts there.
class PrivateBus {
public:
    PrivateBus() : m_daemon({"dbus-daemon", "--session", "--nofork", "--print-address=1"}) {}
    // The bus's address, empty when the daemon did not start.
    const std::string& address() const { return m_daemon.firstLine(); }

private:
    ReportingProcess m_daemon;
};

// PackageKit as far as an installation of one file goes. `mode` says how the transaction ends:
// "installed", "failed" (an error with its details), "not-authorized" (polkit refused),
// "cancelled" (the user cancelled the transaction), "crash" (the daemon ends in the middle). Every InstallFiles call is
// written to `record` as JSON: flags, paths, the package's bytes at the time of the call and the hints.
class FakePackageKit {
public:
    FakePackageKit(const std::string& busAddress, const std::string& mode, const std::filesystem::path& record)
        : m_service({"/usr/bin/python3", PP_SOURCE_DIR "/tests/core/selfupdate/fake_packagekit.py", busAddress, mode,
                     record.string()}) {}
    // True once the service owns its name on the bus.
    bool ready() const { return m_service.firstLine() == "ready"; }

private:
    ReportingProcess m_service;
};

}  // namespace pp::test
