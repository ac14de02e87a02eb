// Storage benchmark. Prints, in one run:
//  1. install of a 5,000-file package (2 KiB each, a tenth .json) into update.db, against a bare
//     SQLite loop inserting the same rows in one transaction into a database set up like
//     update.db (files per second and the ratio; a loop into a default database for reference),
//     as the machine is and with busy threads beside it;
//  2. answering a 10 KiB row of update.db through LocalStorageController::respond against
//     reading the same bytes from a file with open and read;
//  3. peak memory while answering a 50 MiB database row and a 50 MiB file-system file (measured in
//     a fresh child process each, from VmHWM).

#include "../common/BenchSupport.h"
#include "base/Bundle.h"
#include "core/storage/ApplicationBundleStorage.h"
#include "core/storage/BundleDatabaseBuilder.h"
#include "core/storage/FileSystemStorage.h"
#include "core/storage/LocalStorageController.h"
#include "core/storage/MultiLevelFileStorage.h"
#include "core/storage/UpdatedBundleStorage.h"
#include "core/zip/Zip.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady-clock duration to fractional seconds.
double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// CPU time of the whole process (all threads), less disturbed by other load than wall time.
double processCpuSeconds() {
    // `CLOCK_PROCESS_CPUTIME_ID` counts the CPU time of every thread in the process, including the
    // storage's own worker threads.
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Finds the /proc/self/status line that starts with `field` and parses what follows; `stol` skips
// the whitespace and stops before " kB", so "VmHWM:   51234 kB" gives 51234. Returns -1 when there
// is no such line.
long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

// Text that compresses like script source: words from a small vocabulary.
std::string sourceLikeText(std::mt19937& random, size_t size) {
    // The same 22-token vocabulary; each token is followed by a space and, one time in seven, a
    // number.
    static const char* kWords[] = {"function", "return", "const", "value", "this", "item", "=>",  "{",
                                   "}",        "(",      ")",     "if",    "else", "for",  "let", "index",
                                   "data",     "length", ";",     "\n",    "true", "null"};
    std::string text;
    while (text.size() < size) {
        text += kWords[random() % (sizeof(kWords) / sizeof(kWords[0]))];
        text += ' ';
        if (random() % 7 == 0) text += std::to_string(random() % 100000);
    }
    // The final token can overshoot `size`, so `resize` trims the text to exactly that length.
    text.resize(size);
    return text;
}

// `g_mkdtemp` replaces the XXXXXX in place, which is why the pattern is a mutable string.
std::filesystem::path makeTemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pp-storage-bench-XXXXXX").string();
    return g_mkdtemp(pattern.data());
}

// Wall and CPU samples are pushed together, so index i of each list describes the same run.
struct Samples {
    std::vector<double> wall;
    std::vector<double> cpu;
    void add(double wallSeconds, double cpuSeconds) {
        wall.push_back(wallSeconds);
        cpu.push_back(cpuSeconds);
    }
};

// Which database the bare loop writes into.
enum class BareDatabase {
    // Set up as update.db is (write-ahead log, full flushes), with the same checkpoint after the
    // commit that an install takes: the install's peer.
    likeUpdateDatabase,
    // A database as SQLite makes it by default (rollback journal), for reference.
    sqliteDefault,
};

// Bare loop: the final rows, already compressed, inserted with one prepared statement in one
// transaction.
void bareInsert(const std::filesystem::path& directory, const std::vector<pp::DatabaseStorage::StoredFile>& rows,
                BareDatabase kind, Samples& samples) {
    // Clearing the directory makes every round insert into a new database.
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    std::shared_ptr<pp::UpdatedBundleStorage> updateDatabase;
    std::unique_ptr<pp::DatabaseQueue> plainDatabase;
    // The update-like case opens through `UpdatedBundleStorage` to get the same database setup;
    // the default case opens a plain queue and applies only the schema.
    if (kind == BareDatabase::likeUpdateDatabase) {
        auto opened = pp::UpdatedBundleStorage::open(directory, PP_SCHEMA_SCRIPT);
        // A failed open returns without adding a sample, so that series ends up with fewer
        // samples.
        if (!opened) return;
        updateDatabase = std::move(opened).value();
    } else {
        auto opened = pp::DatabaseQueue::open(directory / "bare.db", pp::Database::Mode::readWriteCreate);
        if (!opened || !pp::DatabaseStorage::prepareDatabase(*opened.value(), PP_SCHEMA_SCRIPT)) return;
        plainDatabase = std::move(opened).value();
    }
    // Whichever database was opened, the timed part runs through the same queue interface.
    pp::DatabaseQueue& queue = updateDatabase ? updateDatabase->queue() : *plainDatabase;
    const auto start = Clock::now();
    const double cpuStart = processCpuSeconds();
    // The whole loop is one immediate transaction, and the statement is prepared once and reset
    // for each row.
    queue.inDatabase([&](pp::Database& database) {
        (void)database.execute("BEGIN IMMEDIATE TRANSACTION");
        auto statement =
            database.prepare("REPLACE INTO tbl_file (path, parent_dir, compressed, size, data) VALUES (?, ?, ?, ?, ?)");
        for (const auto& row : rows) {
            auto& insert = statement.value();
            insert.reset();
            // The bind order follows the column list; `compressed` is stored as 0 or 1, and `size`
            // is the byte count of the stored data.
            const bool bound = insert.bind(1, row.key) == SQLITE_OK && insert.bind(2, row.parentKey) == SQLITE_OK &&
                               insert.bind(3, int64_t{row.compressed ? 1 : 0}) == SQLITE_OK &&
                               insert.bind(4, static_cast<int64_t>(row.data.size())) == SQLITE_OK &&
                               insert.bindBlob(5, row.data) == SQLITE_OK;
            // A failed row is reported, and the loop goes on with the next one.
            if (!bound || insert.step() != SQLITE_DONE) std::printf("bare insert: %s\n", database.lastError().c_str());
        }
        (void)database.execute("COMMIT TRANSACTION");
    });
    // Only the update-like database gets the log truncation, matching the checkpoint an install
    // takes after its commit.
    if (updateDatabase) queue.truncateLog();
    // The timing starts after the open, so it covers the transaction and, where taken, the
    // checkpoint.
    samples.add(seconds(Clock::now() - start), processCpuSeconds() - cpuStart);
}

// Opening the storage is outside the timing, and a failed install adds no sample.
void install(const std::filesystem::path& directory, const std::filesystem::path& package, Samples& samples) {
    std::filesystem::remove_all(directory);
    auto storage = pp::UpdatedBundleStorage::open(directory, PP_SCHEMA_SCRIPT);
    if (!storage) return;
    const auto start = Clock::now();
    const double cpuStart = processCpuSeconds();
    auto installed = storage.value()->install(package, {}, "ovk-filemap.json", {}, "{\"ts\":1,\"files\":[]}");
    if (installed) samples.add(seconds(Clock::now() - start), processCpuSeconds() - cpuStart);
}

// Threads that keep cores busy while they live: the install "under load".
class BusyThreads {
public:
    // Each thread spins on a volatile counter so the loop is not optimized away; a relaxed load is
    // enough because the flag carries no other data.
    explicit BusyThreads(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            m_threads.emplace_back([this] {
                volatile uint64_t sink = 0;
                while (!m_stop.load(std::memory_order_relaxed)) sink = sink + 1;
            });
        }
    }
    // Setting the flag and joining ties the load to the object's scope.
    ~BusyThreads() {
        m_stop = true;
        for (auto& thread : m_threads) thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// The rate is files divided by the median wall time; 5000 files in 0.25 s gives 20000 files/s.
void printRate(const char* label, int files, const Samples& samples) {
    const double wall = pp::bench::median(samples.wall);
    std::printf("    %-86s %7.0f files/s (%6.1f ms, CPU %6.1f ms, spread %s)\n", label, files / wall, wall * 1000,
                pp::bench::median(samples.cpu) * 1000, pp::bench::spread(samples.wall).c_str());
}

void benchmarkInstall(const std::filesystem::path& root) {
    constexpr int kFiles = 5000;
    constexpr size_t kSize = 2048;
    constexpr int kRounds = 7;
    std::mt19937 random(42);
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<pp::DatabaseStorage::StoredFile> rows;
    for (int i = 0; i < kFiles; ++i) {
        const bool json = i % 10 == 0;
        const std::string name =
            "dir" + std::to_string(i % 50) + "/file" + std::to_string(i) + (json ? ".json" : ".js");
        entries.emplace_back(name, sourceLikeText(random, kSize));
        // The bare loops insert rows built from the same texts through `storedFile`, so they store
        // the same final rows the install does.
        rows.push_back(pp::DatabaseStorage::storedFile(name, std::string_view(entries.back().second)));
    }
    // The file-map row is added because the install also writes one, with the same "ts":1 content.
    rows.push_back(pp::DatabaseStorage::storedFile("ovk-filemap.json", std::string_view("{\"ts\":1,\"files\":[]}")));
    const auto package = root / "package.zip";
    if (!pp::zip::create(package, entries)) {
        std::printf("install: cannot make the package\n");
        return;
    }
    std::printf("install of %d files x %zu B (package %.1f MiB), medians of %d rounds; machine: %s\n", kFiles, kSize,
                static_cast<double>(std::filesystem::file_size(package)) / (1 << 20), kRounds,
                pp::bench::machineLoad().c_str());
    // There are two passes: no busy threads, then one per hardware thread, but at least two.
    for (const unsigned busy : {0u, std::max(2u, std::thread::hardware_concurrency())}) {
        Samples installs, peers, plain;
        {
            // `load` is destroyed when the block ends, so the printing below runs without busy
            // threads.
            BusyThreads load(busy);
            // In turns, so that all three see the same machine.
            for (int round = 0; round < kRounds; ++round) {
                // Each round runs the install and both bare loops in turn, so a change in machine
                // load affects all three series alike.
                install(root / "install", package, installs);
                bareInsert(root / "bare", rows, BareDatabase::likeUpdateDatabase, peers);
                bareInsert(root / "plain", rows, BareDatabase::sqliteDefault, plain);
            }
        }
        if (busy == 0) {
            std::printf("  as the machine is:\n");
        } else {
            std::printf("  under load (%u busy threads beside it):\n", busy);
        }
        printRate("install (read the package, compress, insert, directories; one transaction):", kFiles, installs);
        printRate("peer: bare insert loop of the same rows, one transaction, into a database like update.db:", kFiles,
                  peers);
        printRate("bare insert loop into a default SQLite database (rollback journal), for reference:", kFiles, plain);
        // Peer time over install time equals install files/s over peer files/s; a 200 ms peer and
        // a 250 ms install give 0.80, which meets the target.
        const double ratio = pp::bench::median(peers.wall) / pp::bench::median(installs.wall);
        std::printf("    ratio install / peer, files per second: %.2f (target >= 0.8: %s); CPU time %.2f\n", ratio,
                    ratio >= 0.8 ? "met" : "MISSED", pp::bench::median(peers.cpu) / pp::bench::median(installs.cpu));
    }
}

void benchmarkServing(const std::filesystem::path& root) {
    std::mt19937 random(7);
    const std::string bytes = sourceLikeText(random, 10 * 1024);
    auto storage = pp::UpdatedBundleStorage::open(root / "serve", PP_SCHEMA_SCRIPT);
    // The 10 KiB row is stored as "js/app.js", which `respond` looks up as "/js/app.js".
    if (!storage || !storage.value()->createFile(std::string_view(bytes), "js/app.js", pp::Protection::isProtected)) {
        std::printf("serving: cannot prepare the row\n");
        return;
    }
    const auto filePath = root / "app.js";
    std::ofstream(filePath, std::ios::binary) << bytes;

    auto empty = std::make_shared<pp::FileSystemStorage>(root / "empty-p", pp::Protection::isProtected);
    auto emptyUnprotected = std::make_shared<pp::FileSystemStorage>(root / "empty-u", pp::Protection::unprotected);
    std::filesystem::create_directories(root / "empty-p");
    std::filesystem::create_directories(root / "empty-u");
    // As in the install benchmark, the database fills both of the last two layers behind two empty
    // directories.
    auto layered = std::make_shared<pp::MultiLevelFileStorage>(
        pp::StorageLayers{empty, emptyUnprotected, storage.value(), storage.value()});
    pp::LocalStorageController controller(std::move(layered));

    // The peer reads the bytes as plainly as a program can: open, read into a string, close.
    auto readPlainly = [&filePath] {
        std::string bytes;
        const int descriptor = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) return bytes;
        struct stat info {};
        if (::fstat(descriptor, &info) == 0) {
            // One `read` of `st_size` bytes; a short read shrinks the string, and an error leaves
            // it empty.
            bytes.resize(static_cast<size_t>(info.st_size));
            const ssize_t count = ::read(descriptor, bytes.data(), bytes.size());
            bytes.resize(count > 0 ? static_cast<size_t>(count) : 0);
        }
        ::close(descriptor);
        return bytes;
    };
    constexpr int kIterations = 10000;
    constexpr int kRounds = 7;
    size_t check = 0;
    std::vector<double> served, read;
    for (int round = 0; round < kRounds; ++round) {
        auto start = Clock::now();
        // `check` adds up the body sizes and is printed, so the repeated work has a visible result
        // and cannot be dropped.
        for (int i = 0; i < kIterations; ++i) check += controller.respond("/js/app.js").body.size();
        // The per-round figure is seconds per request: the round's time divided by 10000.
        served.push_back(seconds(Clock::now() - start) / kIterations);
        start = Clock::now();
        for (int i = 0; i < kIterations; ++i) check += readPlainly().size();
        read.push_back(seconds(Clock::now() - start) / kIterations);
    }
    const double servedEach = pp::bench::median(served);
    const double readEach = pp::bench::median(read);
    std::printf(
        "serving a 10 KiB row of update.db, %d requests a round, medians of %d rounds (check %zu); machine: %s\n",
        kIterations, kRounds, check, pp::bench::machineLoad().c_str());
    std::printf("  respond() through the four layers:           %8.0f /s (%.1f us each, spread %s)\n", 1 / servedEach,
                servedEach * 1e6, pp::bench::spread(served).c_str());
    std::printf("  peer: reading the same bytes from a file:    %8.0f /s (%.1f us each, spread %s)\n", 1 / readEach,
                readEach * 1e6, pp::bench::spread(read).c_str());
    // Read time over respond time is respond's rate relative to the file read; 2 µs against 3 µs
    // gives 0.67, which meets 0.6.
    std::printf("  ratio respond / file read: %.2f (target >= 0.6: %s)\n", readEach / servedEach,
                readEach / servedEach >= 0.6 ? "met" : "MISSED");
}

// Child mode: answer one path of the layered lookup and print the memory it took.
int serveLarge(const std::filesystem::path& root, const std::string& path) {
    // Runs in the child process that `benchmarkLargeRow` starts, reading the bundle database that
    // it built.
    auto bundle = pp::ApplicationBundleStorage::open(root / "large/bundle.db");
    if (!bundle) return 1;
    auto protectedStorage = std::make_shared<pp::FileSystemStorage>(root / "large/p", pp::Protection::isProtected);
    auto unprotected = std::make_shared<pp::FileSystemStorage>(root / "large/u", pp::Protection::unprotected);
    pp::LocalStorageController controller(std::make_shared<pp::MultiLevelFileStorage>(
        pp::StorageLayers{protectedStorage, unprotected, bundle.value(), bundle.value()}));
    // RSS before the call and the high-water mark after it; in a fresh process, the peak reflects
    // this answer rather than the parent's 50 MiB string.
    const long before = statusKiB("VmRSS:");
    const auto response = controller.respond(path);
    const long peak = statusKiB("VmHWM:");
    std::printf(
        "  %-34s status %d, body %5.1f MiB, streamed %s: peak RSS %6.1f MiB (%+.1f MiB over the %.1f MiB "
        "before)\n",
        path.c_str(), response.status, static_cast<double>(response.body.size()) / (1 << 20),
        response.file ? "yes" : "no ", peak / 1024.0, (peak - before) / 1024.0, before / 1024.0);
    return 0;
}

void benchmarkLargeRow(const std::filesystem::path& root, const char* self) {
    std::filesystem::create_directories(root / "large/u/big");
    std::filesystem::create_directories(root / "large/p");
    // `50u << 20` is 52428800 bytes of 'x', written both as a file-system file and as the database
    // row's source.
    const std::string bytes(50u << 20, 'x');
    std::ofstream(root / "large/u/big/file.bin", std::ios::binary) << bytes;
    {
        const auto source = root / "large-src";
        std::filesystem::create_directories(source / "big");
        std::ofstream(source / "big/row.bin", std::ios::binary) << bytes;
        // The source directory becomes the bundle database, in which "big/row.bin" is the 50 MiB
        // row.
        auto made = pp::makeBundleDatabase(source, root / "large/bundle.db", {PP_SCHEMA_SCRIPT, int64_t{1}});
        if (!made) {
            std::printf("large row: %s\n", made.error().c_str());
            return;
        }
    }
    std::printf("peak memory answering 50 MiB items (fresh process each):\n");
    std::fflush(stdout);
    // "/big/row.bin" is answered from the database and "/big/file.bin" from the unprotected
    // directory large/u.
    for (const char* path : {"/big/row.bin", "/big/file.bin"}) {
        // The program runs itself with --serve-large; single quotes keep its path and the root
        // path as one argument each.
        const std::string command = std::string("'") + self + "' --serve-large '" + root.string() + "' " + path;
        if (std::system(command.c_str()) != 0) std::printf("  %s failed\n", path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // --install-only and --serving-only run one part each; --serve-large is the child mode used by
    // the large-item part.
    if (argc == 2 && std::string(argv[1]) == "--install-only") {
        const auto root = makeTemporaryDirectory();
        benchmarkInstall(root);
        std::filesystem::remove_all(root);
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "--serve-large") return serveLarge(argv[2], argv[3]);
    if (argc == 2 && std::string(argv[1]) == "--serving-only") {
        const auto root = makeTemporaryDirectory();
        benchmarkServing(root);
        std::filesystem::remove_all(root);
        return 0;
    }
    const auto root = makeTemporaryDirectory();
    benchmarkInstall(root);
    benchmarkServing(root);
    // `argv[0]` lets the large-item part start fresh copies of this program.
    benchmarkLargeRow(root, argv[0]);
    std::error_code ignored;
    // With an error_code, a failure to clean up is ignored instead of throwing.
    std::filesystem::remove_all(root, ignored);
    return 0;
}
