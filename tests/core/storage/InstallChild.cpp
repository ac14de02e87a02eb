// Installs one update package into the update storage of a folder and exits: the process that the
// crash-consistency test kills midway.
//
//     pp-install-child [--kill-at=POINT] [--confirm|--restore] <update folder> <schema script> <package>
//                      <file map text> [deleted path...]
//
// --confirm confirms the installed version after the install (its previous generation is dropped);
// --restore installs nothing but restores the previous generation, where the kill point then lies.
//
// Without --kill-at it prints "row changes N" (how many rows the install wrote or deleted) and
// exits. With it the process kills itself with SIGKILL at that point of the install, so that the
// moment of death is the same on every run:
//
//     change:N       at the N-th row change, inside the install's transaction
//     commit         as the install's transaction begins to commit
//     after-commit   just after the transaction committed
//
// Right before it dies it prints "killed at change N, in a transaction: yes|no", which tells the
// test where the kill landed.

#include "core/storage/UpdatedBundleStorage.h"

#include <sqlite3.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class KillPoint { none, change, commit, afterCommit };

struct KillState {
    sqlite3* database = nullptr;
    KillPoint point = KillPoint::none;
    long killAtChange = 0;
    long changes = 0;
};

[[noreturn]] void killHere(const KillState& state) {
    const bool inTransaction = sqlite3_get_autocommit(state.database) == 0;
    char line[96];
    const int length = std::snprintf(line, sizeof line, "killed at change %ld, in a transaction: %s\n", state.changes,
                                     inTransaction ? "yes" : "no");
    if (length > 0) (void)::write(STDOUT_FILENO, line, static_cast<size_t>(length));
    ::raise(SIGKILL);
    std::abort();
}

void onChange(void* context, int, const char*, const char*, sqlite3_int64) {
    auto& state = *static_cast<KillState*>(context);
    ++state.changes;
    if (state.point == KillPoint::change && state.changes == state.killAtChange) killHere(state);
}

int onCommit(void* context) {
    killHere(*static_cast<KillState*>(context));
}

int onWalCommit(void* context, sqlite3*, const char*, int) {
    killHere(*static_cast<KillState*>(context));
}

bool parseKillPoint(std::string_view option, KillState& state) {
    option.remove_prefix(std::string_view("--kill-at=").size());
    if (option == "commit") {
        state.point = KillPoint::commit;
    } else if (option == "after-commit") {
        state.point = KillPoint::afterCommit;
    } else if (option.starts_with("change:")) {
        state.point = KillPoint::change;
        state.killAtChange = std::strtol(std::string(option.substr(7)).c_str(), nullptr, 10);
        if (state.killAtChange <= 0) return false;
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    KillState state;
    int first = 1;
    bool confirm = false;
    bool restore = false;
    for (; first < argc && std::string_view(argv[first]).starts_with("--"); ++first) {
        const std::string_view option = argv[first];
        if (option == "--confirm") {
            confirm = true;
        } else if (option == "--restore") {
            restore = true;
        } else if (!option.starts_with("--kill-at=") || !parseKillPoint(option, state)) {
            std::fprintf(stderr, "unknown option %s\n", argv[first]);
            return 2;
        }
    }
    if (argc - first < 4) {
        std::fprintf(stderr,
                     "usage: %s [--kill-at=change:N|commit|after-commit] <update folder> <schema script> <package> "
                     "<file map text> [deleted...]\n",
                     argv[0]);
        return 2;
    }
    auto storage = pp::UpdatedBundleStorage::open(argv[first], argv[first + 1]);
    if (!storage) {
        std::fprintf(stderr, "%s\n", storage.error().c_str());
        return 2;
    }
    // The hooks go on the writing connection, which the install's transaction uses.
    storage.value()->queue().inDatabase([&](pp::Database& database) {
        state.database = database.handle();
        sqlite3_update_hook(database.handle(), onChange, &state);
        if (state.point == KillPoint::commit) sqlite3_commit_hook(database.handle(), onCommit, &state);
        // In place of SQLite's automatic checkpoint, which the process does not live to run.
        if (state.point == KillPoint::afterCommit) sqlite3_wal_hook(database.handle(), onWalCommit, &state);
    });
    if (restore) {
        const bool restored = storage.value()->restorePreviousGeneration({"withdrawn", 2});
        std::printf("row changes %ld\n", state.changes);
        return restored ? 0 : 1;
    }
    const std::vector<std::string> deletions(argv + first + 4, argv + argc);
    auto installed = storage.value()->install(argv[first + 2], {}, "ovk-filemap.json", deletions, argv[first + 3]);
    if (installed && confirm && !storage.value()->confirmGeneration()) return 1;
    std::printf("row changes %ld\n", state.changes);
    return installed ? 0 : 1;
}
