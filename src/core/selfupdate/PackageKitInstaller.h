#pragma once

// Installs a package file through PackageKit on the D-Bus system bus: one transaction
// ("CreateTransaction", then "InstallFiles" on it), whose progress ("Percentage", "ItemProgress")
// is passed on and whose end ("ErrorCode", "Finished") decides the outcome. The daemon asks the
// desktop's polkit agent for the user's authorisation. GIO only; main thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace pp {

enum class PackageInstallOutcome {
    installed,
    // The user cancelled, or refused or dismissed the authorisation.
    cancelled,
    failed,
    // No PackageKit on the bus (nor activatable), or no bus at all.
    unavailable,
};

struct PackageInstallResult {
    PackageInstallOutcome outcome = PackageInstallOutcome::failed;
    // PackageKit's own words when it gave some, else what went wrong on the way.
    std::string message;
};

class PackageKitInstaller {
public:
    // `busAddress` names the bus PackageKit is looked for on; empty means the system bus.
    explicit PackageKitInstaller(std::string busAddress = {});
    ~PackageKitInstaller();
    PackageKitInstaller(const PackageKitInstaller&) = delete;
    PackageKitInstaller& operator=(const PackageKitInstaller&) = delete;

    // Hands `package` (an absolute path) to PackageKit. `progress` gets fractions from 0 to 1 while
    // the transaction reports them; `completion` is called exactly once. A transaction goes on to
    // its end when the installer is destroyed first; callers guard their own lifetime.
    void installFile(const std::filesystem::path& package, std::function<void(double fraction)> progress,
                     std::function<void(PackageInstallResult)> completion);

    struct Job;

private:
    std::string m_busAddress;
};

}  // namespace pp
