// Storage benchmark. Prints, in one run:
//  1. install of a 5,000-file package (2 KiB each, a tenth .json) into update.db, against a bare
//     SQLite loop inserting the same rows in one transaction (files per second and the ratio);
//  2. answering a 10 KiB row through LocalStorageController::respond against reading the same
//     bytes from a file;
//  3. peak memory while answering a 50 MiB database row and a 50 MiB file-system file (measured in
//     a fresh child process each, from VmHWM).

#include "base/Bundle.h"
#include "core/storage/ApplicationBundleStorage.h"
#include "core/storage/BundleDatabaseBuilder.h"
#include "core/storage/FileSystemStorage.h"
#include "core/storage/LocalStorageController.h"
#include "core/storage/MultiLevelFileStorage.h"
#include "core/storage/UpdatedBundleStorage.h"
#include "core/zip/Zip.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// CPU time of the whole process (all threads), less disturbed by other load than wall time.
double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Timing {
    double wall = 1e9;
    double cpu = 1e9;
    void keepBest(double wallSeconds, double cpuSeconds) {
        wall = std::min(wall, wallSeconds);
        cpu = std::min(cpu, cpuSeconds);
    }
};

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
    static const char* kWords[] = {"function", "return", "const", "value", "this", "item", "=>",  "{",
                                   "}",        "(",      ")",     "if",    "else", "for",  "let", "index",
                                   "data",     "length", ";",     "\n",    "true", "null"};
    std::string text;
    while (text.size() < size) {
        text += kWords[random() % (sizeof(kWords) / sizeof(kWords[0]))];
        text += ' ';
        if (random() % 7 == 0) text += std::to_string(random() % 100000);
    }
    text.resize(size);
    return text;
}

std::filesystem::path makeTemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pp-storage-bench-XXXXXX").string();
    return g_mkdtemp(pattern.data());
}

// Bare loop: the final rows, already compressed, inserted with one prepared statement.
void bareInsert(const std::filesystem::path& directory, const std::vector<pp::DatabaseStorage::StoredFile>& rows,
                Timing& timing) {
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    auto queue = pp::DatabaseQueue::open(directory / "bare.db", pp::Database::Mode::readWriteCreate);
    if (!queue || !pp::DatabaseStorage::prepareDatabase(*queue.value(), PP_SCHEMA_SCRIPT)) return;
    const auto start = Clock::now();
    const double cpuStart = processCpuSeconds();
    queue.value()->inDatabase([&](pp::Database& database) {
        (void)database.execute("BEGIN IMMEDIATE TRANSACTION");
        auto statement =
            database.prepare("REPLACE INTO tbl_file (path, parent_dir, compressed, size, data) VALUES (?, ?, ?, ?, ?)");
        for (const auto& row : rows) {
            auto& insert = statement.value();
            insert.reset();
            const bool bound = insert.bind(1, row.key) == SQLITE_OK && insert.bind(2, row.parentKey) == SQLITE_OK &&
                               insert.bind(3, int64_t{row.compressed ? 1 : 0}) == SQLITE_OK &&
                               insert.bind(4, static_cast<int64_t>(row.data.size())) == SQLITE_OK &&
                               insert.bindBlob(5, row.data) == SQLITE_OK;
            if (!bound || insert.step() != SQLITE_DONE) std::printf("bare insert: %s\n", database.lastError().c_str());
        }
        (void)database.execute("COMMIT TRANSACTION");
    });
    timing.keepBest(seconds(Clock::now() - start), processCpuSeconds() - cpuStart);
}

void install(const std::filesystem::path& directory, const std::filesystem::path& package, Timing& timing) {
    std::filesystem::remove_all(directory);
    auto storage = pp::UpdatedBundleStorage::open(directory, PP_SCHEMA_SCRIPT);
    if (!storage) return;
    const auto start = Clock::now();
    const double cpuStart = processCpuSeconds();
    auto installed = storage.value()->install(package, {}, "ovk-filemap.json", {}, "{\"ts\":1,\"files\":[]}");
    if (installed) timing.keepBest(seconds(Clock::now() - start), processCpuSeconds() - cpuStart);
}

void benchmarkInstall(const std::filesystem::path& root) {
    constexpr int kFiles = 5000;
    constexpr size_t kSize = 2048;
    std::mt19937 random(42);
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<pp::DatabaseStorage::StoredFile> rows;
    for (int i = 0; i < kFiles; ++i) {
        const bool json = i % 10 == 0;
        const std::string name =
            "dir" + std::to_string(i % 50) + "/file" + std::to_string(i) + (json ? ".json" : ".js");
        entries.emplace_back(name, sourceLikeText(random, kSize));
        rows.push_back(pp::DatabaseStorage::storedFile(name, std::string_view(entries.back().second)));
    }
    rows.push_back(pp::DatabaseStorage::storedFile("ovk-filemap.json", std::string_view("{\"ts\":1,\"files\":[]}")));
    const auto package = root / "package.zip";
    if (!pp::zip::create(package, entries)) {
        std::printf("install: cannot make the package\n");
        return;
    }
    Timing installTiming;
    Timing bareTiming;
    double bestRead = 1e9;
    double bestCompress = 1e9;
    // Alternate the two so that both see the same machine load.
    for (int round = 0; round < 5; ++round) {
        install(root / "install", package, installTiming);
        bareInsert(root / "bare", rows, bareTiming);
        auto start = Clock::now();
        size_t total = 0;
        (void)pp::zip::forEachFile(package, [&](pp::zip::Entry&& entry) -> pp::Result<void, std::string> {
            total += entry.bytes.size();
            return {};
        });
        bestRead = std::min(bestRead, seconds(Clock::now() - start));
        start = Clock::now();
        for (const auto& [name, bytes] : entries)
            total += pp::DatabaseStorage::storedFile(name, std::string_view(bytes)).data.size();
        bestCompress = std::min(bestCompress, seconds(Clock::now() - start));
    }
    std::printf("install of %d files x %zu B (package %.1f MiB), best of 5:\n", kFiles, kSize,
                static_cast<double>(std::filesystem::file_size(package)) / (1 << 20));
    std::printf(
        "  install (unzip + compress + insert + directories, one transaction): %8.0f files/s (%.1f ms, CPU %.1f ms)\n",
        kFiles / installTiming.wall, installTiming.wall * 1000, installTiming.cpu * 1000);
    std::printf(
        "  bare SQLite insert loop of the same rows (one transaction):          %8.0f files/s (%.1f ms, CPU %.1f ms)\n",
        kFiles / bareTiming.wall, bareTiming.wall * 1000, bareTiming.cpu * 1000);
    std::printf("  of which reading the package alone: %.1f ms; making the rows (compression) alone: %.1f ms\n",
                bestRead * 1000, bestCompress * 1000);
    std::printf("  ratio install / bare, files per second: %.2f wall clock (target >= 0.7), %.2f CPU time\n",
                bareTiming.wall / installTiming.wall, bareTiming.cpu / installTiming.cpu);
}

void benchmarkServing(const std::filesystem::path& root) {
    std::mt19937 random(7);
    const std::string bytes = sourceLikeText(random, 10 * 1024);
    auto storage = pp::UpdatedBundleStorage::open(root / "serve", PP_SCHEMA_SCRIPT);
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
    auto layered =
        std::make_unique<pp::MultiLevelFileStorage>(empty, emptyUnprotected, storage.value(), storage.value());
    pp::LocalStorageController controller(std::move(layered));

    constexpr int kIterations = 20000;
    size_t check = 0;
    auto start = Clock::now();
    for (int i = 0; i < kIterations; ++i) check += controller.respond("/js/app.js").body.size();
    const double served = seconds(Clock::now() - start);
    start = Clock::now();
    for (int i = 0; i < kIterations; ++i) check += pp::readFile(filePath)->size();
    const double read = seconds(Clock::now() - start);
    std::printf("serving a 10 KiB row, %d requests (check %zu):\n", kIterations, check);
    std::printf("  respond() through the four layers: %8.0f /s (%.1f us each)\n", kIterations / served,
                served / kIterations * 1e6);
    std::printf("  reading the same bytes from a file: %8.0f /s (%.1f us each)\n", kIterations / read,
                read / kIterations * 1e6);
    std::printf("  ratio respond / file read: %.2f\n", read / served);
}

// Child mode: answer one path of the layered lookup and print the memory it took.
int serveLarge(const std::filesystem::path& root, const std::string& path) {
    auto bundle = pp::ApplicationBundleStorage::open(root / "large/bundle.db");
    if (!bundle) return 1;
    auto protectedStorage = std::make_shared<pp::FileSystemStorage>(root / "large/p", pp::Protection::isProtected);
    auto unprotected = std::make_shared<pp::FileSystemStorage>(root / "large/u", pp::Protection::unprotected);
    pp::LocalStorageController controller(
        std::make_unique<pp::MultiLevelFileStorage>(protectedStorage, unprotected, bundle.value(), bundle.value()));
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
    const std::string bytes(50u << 20, 'x');
    std::ofstream(root / "large/u/big/file.bin", std::ios::binary) << bytes;
    {
        const auto source = root / "large-src";
        std::filesystem::create_directories(source / "big");
        std::ofstream(source / "big/row.bin", std::ios::binary) << bytes;
        auto made = pp::makeBundleDatabase(source, root / "large/bundle.db", {PP_SCHEMA_SCRIPT, int64_t{1}});
        if (!made) {
            std::printf("large row: %s\n", made.error().c_str());
            return;
        }
    }
    std::printf("peak memory answering 50 MiB items (fresh process each):\n");
    std::fflush(stdout);
    for (const char* path : {"/big/row.bin", "/big/file.bin"}) {
        const std::string command = std::string("'") + self + "' --serve-large '" + root.string() + "' " + path;
        if (std::system(command.c_str()) != 0) std::printf("  %s failed\n", path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--install-only") {
        const auto root = makeTemporaryDirectory();
        benchmarkInstall(root);
        std::filesystem::remove_all(root);
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "--serve-large") return serveLarge(argv[2], argv[3]);
    const auto root = makeTemporaryDirectory();
    benchmarkInstall(root);
    benchmarkServing(root);
    benchmarkLargeRow(root, argv[0]);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
