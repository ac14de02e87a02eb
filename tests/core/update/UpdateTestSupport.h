/*
 * ReferenceUpdateServer runs the Python update server as a child process for the object's
 * lifetime. It learns the port from the first line the server prints, and url() builds loopback
 * HTTPS addresses from that port. RecordingInstaller answers the update code's file map queries
 * from its public fields and records each install call with its arguments. The completion of an
 * install is posted to the main queue, so a test must run that queue before it sees the result or
 * the new installed map.
 */
#pragma once

// Shared pieces of the update tests: zip packages written with minizip, the reference update
// server started as a child process, and an in-memory stand-in for the updated bundle storage.

#include "core/transfer/LoopbackServer.h"
#include "core/transfer/ZipFixture.h"
#include "core/update/PackageInstaller.h"

#include "base/MainQueue.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pp::test {

// tools/update-server/update_server.py over HTTPS with the test certificate, on a free port.
class ReferenceUpdateServer {
public:
    // `extraArguments` go to the server as they are (for example "--signing-key", FILE).
    ReferenceUpdateServer(const std::filesystem::path& root, std::optional<int64_t> stamp,
                          const std::vector<std::string>& extraArguments = {}) {
        // The key and certificate come from the shared test certificates; the tests' FileTransfer
        // trusts the authority file of that same set.
        const auto& certificates = TestCertificates::shared();
        std::vector<std::string> arguments = {PP_PYTHON, PP_SOURCE_DIR "/tools/update-server/update_server.py",
                                              "--root",  root.string(),
                                              "--cert",  certificates.certificateFile.string(),
                                              "--key",   certificates.keyFile.string()};
        // Without a stamp, no "--ts" argument is passed at all.
        if (stamp) {
            arguments.push_back("--ts");
            arguments.push_back(std::to_string(*stamp));
        }
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        // argv only points into `arguments`, so that vector must outlive g_subprocess_newv, and
        // the trailing null ends the list as that call requires.
        std::vector<const char*> argv;
        for (const auto& argument : arguments) argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        GError* error = nullptr;
        m_process = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
        // On failure m_port stays 0, so the check below also fails and the destructor has nothing
        // to stop.
        if (!m_process) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(m_process));
        // This blocks until the server prints its first line or closes stdout. For "listening on
        // 8443", atoi reads the text after the 13-character prefix and gets 8443.
        char* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
        g_object_unref(lines);
        if (line && g_str_has_prefix(line, "listening on ")) m_port = std::atoi(line + 13);
        g_free(line);
        EXPECT_GT(m_port, 0) << "the reference update server did not start";
    }
    // The child is killed and then waited for, so it is reaped before the reference is dropped.
    ~ReferenceUpdateServer() {
        if (!m_process) return;
        g_subprocess_force_exit(m_process);
        g_subprocess_wait(m_process, nullptr, nullptr);
        g_object_unref(m_process);
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    GSubprocess* m_process = nullptr;
    int m_port = 0;
};

// The updated bundle as the update sees it: the installed and the shipped file map, and a
// record of every install.
class RecordingInstaller : public PackageInstaller {
public:
    // An empty optional means no installed file map; removeAllInstalledFiles() counts the call and
    // clears it.
    std::optional<std::string> installed;
    std::optional<std::string> shipped;
    int removals = 0;
    // When set, every install reports this error and leaves `installed` as it was; when empty,
    // installs succeed and `installed` becomes the new file map data.
    std::optional<GeneralError> installResult;
    struct Install {
        std::filesystem::path package;
        // Taken when install() is called, before the posted completion runs.
        bool packageExisted = false;
        std::string fileListName;
        std::vector<std::string> filesToDelete;
        std::string fileMapData;
        std::map<std::string, std::string> keysToInstall;
    };
    std::vector<Install> installs;

    std::optional<std::string> installedFileMapBytes() override { return installed; }
    std::optional<std::string> shippedFileMapBytes() override { return shipped; }
    void removeAllInstalledFiles() override {
        ++removals;
        installed.reset();
    }
    void install(const std::filesystem::path& package, std::function<void(double)> progress,
                 const std::string& fileListName, const std::vector<std::string>& filesToDelete,
                 const std::string& fileMapData, const std::map<std::string, std::string>& keysToInstall,
                 std::function<void(std::optional<GeneralError>)> completion) override {
        installs.push_back(
            {package, std::filesystem::exists(package), fileListName, filesToDelete, fileMapData, keysToInstall});
        // The task captures `this`, so the installer must outlive the main queue's run. Progress
        // reports 0.5 and then 1.0 before the completion.
        mainqueue::post([this, progress, completion, fileMapData] {
            if (progress) {
                progress(0.5);
                progress(1.0);
            }
            if (!installResult) installed = fileMapData;
            completion(installResult);
        });
    }
};

}  // namespace pp::test
