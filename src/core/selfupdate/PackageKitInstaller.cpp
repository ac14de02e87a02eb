/*
 * Installs a downloaded package file through the PackageKit daemon over D-Bus, using only
 * asynchronous GIO calls. installFile creates a Job and connects either to the system bus or to a
 * given address. Each reply callback starts the next step: CreateTransaction, then signal
 * subscriptions and a name watch on the new transaction, then SetHints, then InstallFiles. The
 * outcome comes from the transaction's signals, a failed call or the daemon leaving the bus, and
 * Job::complete reports it at most once. The installer holds no reference to a job; shared_ptr
 * copies handed to each pending call and subscription keep it alive.
 */
#include "core/selfupdate/PackageKitInstaller.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"

#include <gio/gio.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace pp {
namespace {

constexpr const char* kService = "org.freedesktop.PackageKit";
constexpr const char* kObjectPath = "/org/freedesktop/PackageKit";
constexpr const char* kInterface = "org.freedesktop.PackageKit";
constexpr const char* kTransactionInterface = "org.freedesktop.PackageKit.Transaction";

// PackageKit's exit and error codes (PkExitEnum, PkErrorEnum) that decide the outcome.
constexpr guint32 kExitSuccess = 1;
constexpr guint32 kExitCancelled = 3;
constexpr guint32 kExitCancelledPriority = 9;
constexpr guint32 kErrorTransactionCancelled = 17;
constexpr guint32 kErrorNotAuthorized = 48;
// "Percentage" and "ItemProgress" say 101 while the amount is not known.
constexpr guint32 kPercentageUnknown = 101;
// No transaction flags: the package is trusted because its Ed25519 signature was checked before,
// not because a repository signed it, so "only trusted" would refuse every downloaded package.
constexpr guint64 kTransactionFlagsNone = 0;

using GVariantPtr = CPtr<GVariant, g_variant_unref>;

// Whether a failed call means that nobody on the bus provides PackageKit.
bool meansNoService(const GError* error) {
    // These errors turn a failed CreateTransaction into the unavailable outcome; any other error
    // counts as failed.
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_FAILED) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED);
}

std::string remoteMessage(GError* error) {
    // Strips the remote error name from the message in place, which changes the GError; callers
    // cast away const for this.
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    return error->message;
}

}  // namespace

// The state of one installation, shared by every callback of that installation.
struct PackageKitInstaller::Job {
    GObjectPtr<GDBusConnection> connection;
    std::string package;
    std::string transaction;
    std::function<void(double)> progress;
    std::function<void(PackageInstallResult)> completion;
    // Subscription and watch ids; zero means none, and complete sets them back to zero.
    guint transactionSignals = 0;
    guint propertySignals = 0;
    guint nameWatch = 0;
    // Tells a reported error code apart from the default errorCode of zero.
    bool errorReported = false;
    guint32 errorCode = 0;
    std::string errorDetails;

    void reportProgress(guint32 percentage) const {
        // Maps 0 to 100 onto 0.0 to 1.0, so 42 becomes 0.42; 101 and anything higher are not
        // passed on.
        if (percentage < kPercentageUnknown && progress) progress(percentage / 100.0);
    }

    void complete(PackageInstallOutcome outcome, std::string message) {
        // Taking the completion out makes every later call return here, so whichever of Finished,
        // a failed call or a vanished daemon comes first decides the result.
        auto once = std::exchange(completion, nullptr);
        if (!once) return;
        // Dropping the subscriptions lets go of the references to this job they hold.
        if (connection) {
            // Unsubscribing makes GLib call release on each subscription's JobPtr copy.
            if (transactionSignals) g_dbus_connection_signal_unsubscribe(connection.get(), transactionSignals);
            if (propertySignals) g_dbus_connection_signal_unsubscribe(connection.get(), propertySignals);
        }
        if (nameWatch) g_bus_unwatch_name(nameWatch);
        transactionSignals = propertySignals = nameWatch = 0;
        once(PackageInstallResult{outcome, std::move(message)});
    }

    void finished(guint32 exit) {
        if (exit == kExitSuccess) return complete(PackageInstallOutcome::installed, {});
        // Example: ErrorCode 48 followed by a Finished whose exit is not success gives cancelled
        // with the daemon's error text. A Finished with success still gives installed, whatever
        // errors came before it.
        const bool refused =
            errorReported && (errorCode == kErrorNotAuthorized || errorCode == kErrorTransactionCancelled);
        if (exit == kExitCancelled || exit == kExitCancelledPriority || refused) {
            return complete(PackageInstallOutcome::cancelled,
                            errorReported ? errorDetails : "the installation was cancelled");
        }
        // Uses the daemon's details when it sent any; otherwise the message carries the bare exit
        // code.
        complete(PackageInstallOutcome::failed,
                 errorReported && !errorDetails.empty()
                     ? errorDetails
                     : "PackageKit ended the installation with exit code " + std::to_string(exit));
    }
};

namespace {

using JobPtr = std::shared_ptr<PackageKitInstaller::Job>;

// One reference to the job per pending callback or subscription.
gpointer hold(const JobPtr& job) {
    // Each heap copy is one reference. take frees it after a one-shot call, and release frees it
    // when GLib drops a subscription or watch.
    return new JobPtr(job);
}
void release(gpointer data) {
    delete static_cast<JobPtr*>(data);
}
JobPtr take(gpointer data) {
    std::unique_ptr<JobPtr> holder(static_cast<JobPtr*>(data));
    // The copy is made before the holder is deleted, so the caller keeps the job alive for the
    // whole callback.
    return *holder;
}

void onTransactionSignal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                         GVariant* parameters, gpointer data) {
    const JobPtr job = *static_cast<JobPtr*>(data);  // a copy: completing drops the subscription's own
    const std::string_view name(signal);
    // Parameter types are checked before reading, and signals with other names or unexpected types
    // are ignored.
    if (name == "ErrorCode" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        const char* details = nullptr;
        // "&s" borrows the text from the parameters, so it is copied into errorDetails before the
        // variant goes away.
        g_variant_get(parameters, "(u&s)", &job->errorCode, &details);
        job->errorReported = true;
        job->errorDetails = details ? details : "";
        log::warning("Self-update: PackageKit reports error {}: {}", job->errorCode, job->errorDetails);
    } else if (name == "ItemProgress" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(suu)"))) {
        guint32 status = 0;
        guint32 percentage = kPercentageUnknown;
        // The package id is skipped by passing nullptr for it.
        g_variant_get(parameters, "(&suu)", nullptr, &status, &percentage);
        job->reportProgress(percentage);
    } else if (name == "Finished" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 exit = 0;
        guint32 runtime = 0;
        g_variant_get(parameters, "(uu)", &exit, &runtime);
        log::info("Self-update: the PackageKit transaction ended with exit code {} after {} ms", exit, runtime);
        // An ErrorCode received earlier decides whether a non-success exit counts as cancelled or
        // failed.
        job->finished(exit);
    }
}

void onPropertiesChanged(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                         gpointer data) {
    const JobPtr job = *static_cast<JobPtr*>(data);  // a copy: completing drops the subscription's own
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    // Child 1 is the dictionary of changed values. Invalidated property names are not read, so a
    // Percentage that is only invalidated reports nothing.
    GVariantPtr changed(g_variant_get_child_value(parameters, 1));
    guint32 percentage = kPercentageUnknown;
    if (g_variant_lookup(changed.get(), "Percentage", "u", &percentage)) job->reportProgress(percentage);
}

void onNameVanished(GDBusConnection*, const char*, gpointer data) {
    const JobPtr job = *static_cast<JobPtr*>(data);  // a copy: completing drops the subscription's own
    // Completing from here also removes this watch; a vanish after completion does nothing,
    // because the completion is already gone.
    job->complete(PackageInstallOutcome::failed, "PackageKit stopped before the installation ended");
}

void onInstallFilesAnswered(GObject* source, GAsyncResult* result, gpointer data) {
    // take frees the pending call's reference; the local copy keeps the job alive for this body.
    const JobPtr job = take(data);
    GErrorHolder error;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    // A successful reply only means the daemon accepted the request.
    if (reply) return;  // the outcome comes with "Finished"
    job->complete(PackageInstallOutcome::failed,
                  "PackageKit refused the package: " + remoteMessage(const_cast<GError*>(error.get())));
}

void onHintsAnswered(GObject* source, GAsyncResult* result, gpointer data) {
    const JobPtr job = take(data);
    GErrorHolder error;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    // Hints only help the daemon decide how to ask; the installation goes on without them.
    if (!reply) log::warning("Self-update: PackageKit does not take the hints: {}", error.message());
    // A one-element path array ending in nullptr, as the "^as" format requires.
    const char* paths[] = {job->package.c_str(), nullptr};
    // InstallFiles is called whether SetHints succeeded or not.
    g_dbus_connection_call(job->connection.get(), kService, job->transaction.c_str(), kTransactionInterface,
                           "InstallFiles", g_variant_new("(t^as)", kTransactionFlagsNone, paths), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onInstallFilesAnswered, hold(job));
}

void onTransactionCreated(GObject* source, GAsyncResult* result, gpointer data) {
    const JobPtr job = take(data);
    GErrorHolder error;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    if (!reply) {
        const bool absent = meansNoService(error.get());
        return job->complete(
            absent ? PackageInstallOutcome::unavailable : PackageInstallOutcome::failed,
            "PackageKit cannot start a transaction: " + remoteMessage(const_cast<GError*>(error.get())));
    }
    const char* path = nullptr;
    // "&o" borrows the path from the reply. It is copied into job->transaction, and the raw
    // pointer is used only while the reply is still held.
    g_variant_get(reply.get(), "(&o)", &path);
    job->transaction = path;
    GDBusConnection* connection = job->connection.get();
    // Subscribed before the call, so that no signal of the transaction can be missed.
    job->transactionSignals = g_dbus_connection_signal_subscribe(
        connection, kService, kTransactionInterface, nullptr, job->transaction.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onTransactionSignal, hold(job), release);
    // The arg0 filter limits PropertiesChanged to changes on the transaction interface.
    job->propertySignals = g_dbus_connection_signal_subscribe(
        connection, kService, "org.freedesktop.DBus.Properties", "PropertiesChanged", job->transaction.c_str(),
        kTransactionInterface, G_DBUS_SIGNAL_FLAGS_NONE, onPropertiesChanged, hold(job), release);
    // Only the vanished callback is given; like the subscriptions, the watch holds its own
    // reference until it is removed.
    job->nameWatch = g_bus_watch_name_on_connection(connection, kService, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                    onNameVanished, hold(job), release);
    // The user is at the desktop and has just agreed to the update: the daemon may ask for
    // authorisation through the polkit agent.
    const char* hints[] = {"interactive=true", nullptr};
    g_dbus_connection_call(connection, kService, path, kTransactionInterface, "SetHints", g_variant_new("(^as)", hints),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onHintsAnswered, hold(job));
}

void onConnected(GObject*, GAsyncResult* result, gpointer data) {
    const JobPtr job = take(data);
    GErrorHolder error;
    // The same finish function serves both ways of connecting.
    job->connection = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_finish(result, error.out()));
    if (!job->connection) {
        return job->complete(PackageInstallOutcome::unavailable,
                             std::string("the bus of PackageKit cannot be reached: ") + error.message());
    }
    // The expected reply type "(o)" makes GDBus turn any other reply into an error, so
    // onTransactionCreated can read "(&o)" without checking.
    g_dbus_connection_call(job->connection.get(), kService, kObjectPath, kInterface, "CreateTransaction", nullptr,
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onTransactionCreated, hold(job));
}

void onSystemBus(GObject*, GAsyncResult* result, gpointer data) {
    const JobPtr job = take(data);
    GErrorHolder error;
    job->connection = GObjectPtr<GDBusConnection>::adopt(g_bus_get_finish(result, error.out()));
    if (!job->connection) {
        return job->complete(PackageInstallOutcome::unavailable,
                             std::string("the system bus cannot be reached: ") + error.message());
    }
    g_dbus_connection_call(job->connection.get(), kService, kObjectPath, kInterface, "CreateTransaction", nullptr,
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onTransactionCreated, hold(job));
}

}  // namespace

// An empty address selects the system bus; any other address is connected to directly.
PackageKitInstaller::PackageKitInstaller(std::string busAddress) : m_busAddress(std::move(busAddress)) {}

PackageKitInstaller::~PackageKitInstaller() = default;

void PackageKitInstaller::installFile(const std::filesystem::path& package, std::function<void(double)> progress,
                                      std::function<void(PackageInstallResult)> completion) {
    // Nothing but the references passed to GLib keeps this job alive, so the installation can
    // outlive the installer object.
    auto job = std::make_shared<Job>();
    job->package = package.string();
    job->progress = std::move(progress);
    job->completion = std::move(completion);
    if (m_busAddress.empty()) {
        g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, onSystemBus, hold(job));
        return;
    }
    // The flags authenticate as a client and register on the message bus, so a bus at this address
    // is used like the system bus.
    g_dbus_connection_new_for_address(m_busAddress.c_str(),
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, nullptr, onConnected, hold(job));
}

}  // namespace pp
