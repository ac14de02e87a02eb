// The photo catalogue source on a large Shotwell library: 20,000 pictures in 400 events (one of
// them with 5,000), generated into the real schema of the committed Shotwell fixture. Measures
// the first read, the root folders, the first slice of the large event, a change noticed and
// read again, and the peak memory. The peer, in the same run: the sqlite3 shell on the same file,
// running the same check and queries as the read (its time and its peak memory), the events, tags
// and saved searches as JSON for the root folders, and the first slice's rows as JSON.
//
// Usage: catalogue_bench [FIXTURE_DIR]

#include "base/CPtr.h"
#include "base/MainQueue.h"
#include "base/Settings.h"
#include "core/catalogues/PhotoCatalogueFolder.h"
#include "core/catalogues/PhotoCatalogueSource.h"
#include "core/images/ImageLibraryContext.h"
#include "core/images/WatchController.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <string>

using namespace pp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPictures = 20'000;
constexpr int kEvents = 400;
constexpr int kLargeEvent = 5'000;

double milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

void execute(sqlite3* database, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(database, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::cerr << "sqlite: " << (message ? message : "") << "\n";
        std::exit(1);
    }
}

// The fixture's schema with generated rows: every picture is a hard link to one small JPEG, so
// that the reader finds 20,000 real files.
void generate(const std::filesystem::path& fixture, const std::filesystem::path& database,
              const std::filesystem::path& pictures) {
    std::filesystem::create_directories(database.parent_path());
    std::filesystem::create_directories(pictures);
    std::filesystem::copy_file(fixture / "photo.db", database);
    const auto model = fixture / "Pictures" / "beach-1.jpg";
    sqlite3* raw = nullptr;
    sqlite3_open(database.c_str(), &raw);
    CPtr<sqlite3, sqlite3_close_v2> owner(raw);
    execute(raw,
            "BEGIN; DELETE FROM PhotoTable; DELETE FROM EventTable; DELETE FROM TagTable; "
            "DELETE FROM SavedSearchDBTable; DELETE FROM SavedSearchDBTable_Text;");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT INTO PhotoTable (id, filename, width, height, filesize, timestamp, exposure_time, "
                       "orientation, original_orientation, import_id, event_id, md5, time_created, flags, rating, "
                       "file_format, title, editable_id, developer) VALUES (?, ?, 4000, 3000, 3101, 1700000000, ?, ?, "
                       "1, ?, ?, '', 1700000000, ?, 0, 0, NULL, -1, 'SHOTWELL')",
                       -1, &insert, nullptr);
    const int64_t start = 1262304000;  // 2010-01-01
    int id = 1;
    for (int event = 1; event <= kEvents; ++event) {
        const int count = event == 1 ? kLargeEvent
                                     : (kPictures - kLargeEvent) / (kEvents - 1) +
                                           (event - 2 < (kPictures - kLargeEvent) % (kEvents - 1) ? 1 : 0);
        execute(raw, "INSERT INTO EventTable (id, name, time_created) VALUES (" + std::to_string(event) + ", " +
                         (event % 3 ? "NULL" : "'Event " + std::to_string(event) + "'") + ", 1700000000)");
        for (int i = 0; i < count; ++i, ++id) {
            const auto file = pictures / ("p" + std::to_string(id) + ".jpg");
            std::filesystem::create_hard_link(model, file);
            sqlite3_bind_int(insert, 1, id);
            sqlite3_bind_text(insert, 2, file.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 3, start + event * 86400 * 9 + i * 30);
            sqlite3_bind_int(insert, 4, id % 17 == 0 ? 6 : 1);
            sqlite3_bind_int(insert, 5, id > kPictures - 300 ? 2 : 1);
            sqlite3_bind_int(insert, 6, event);
            sqlite3_bind_int(insert, 7, id % 97 == 0 ? 16 : 0);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
    }
    sqlite3_finalize(insert);
    // Tags: 40 tags in two levels over every tenth picture.
    for (int tag = 1; tag <= 40; ++tag) {
        std::string list;
        for (int picture = tag; picture <= kPictures; picture += 10 * 40) {
            char item[40];
            std::snprintf(item, sizeof item, "thumb%016x,", picture);
            list += item;
        }
        const std::string name = tag <= 5 ? "/Place " + std::to_string(tag)
                                          : "/Place " + std::to_string(tag % 5 + 1) + "/Town " + std::to_string(tag);
        std::string insert = "INSERT INTO TagTable (id, name, photo_id_list, time_created) VALUES (";
        insert += std::to_string(tag);
        insert += ", '";
        insert += name;
        insert += "', '";
        insert += list;
        insert += "', 1700000000)";
        execute(raw, insert);
    }
    execute(raw,
            "INSERT INTO SavedSearchDBTable VALUES (1, 'Events named', 'ANY');"
            "INSERT INTO SavedSearchDBTable_Text VALUES (1, 1, 'EVENT_NAME', 'CONTAINS', 'event 3');"
            "COMMIT;");
}

long peakKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

long currentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// One run of the sqlite3 shell: the time from start to exit and its peak memory.
struct ShellRun {
    double milliseconds = 0;
    double peakMebibytes = 0;
};

// Runs the sqlite3 shell on the database with the statements in `script`, its output discarded;
// `json` asks for the shell's JSON output.
ShellRun runShell(const std::filesystem::path& database, const std::filesystem::path& script, bool json) {
    const auto started = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const int input = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
        const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (input < 0 || output < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0) {
            std::_Exit(127);
        }
        ::execlp("sqlite3", "sqlite3", "-bail", json ? "-json" : "-list", "-readonly", database.c_str(), nullptr);
        std::_Exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    ShellRun run;
    run.milliseconds = milliseconds(Clock::now() - started);
    run.peakMebibytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the sqlite3 shell failed on %s\n", script.c_str());
        std::exit(1);
    }
    return run;
}

void writeScript(const std::filesystem::path& path, const std::string& statements) {
    std::ofstream(path) << statements;
}

// Ours against the peer's, and the target this project holds itself to where there is one.
void report(const char* what, double ours, double peer, double target, const char* unit = "ms") {
    std::printf("%-46s %9.1f %s  peer %9.1f %s  ratio %6.2f", what, ours, unit, peer, unit, ours / peer);
    if (target > 0) std::printf("  (target %.0f %s)", target, unit);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    mainqueue::markMainThread();
    const std::filesystem::path fixture =
        argc > 1 ? std::filesystem::path(argv[1])
                 : std::filesystem::path(PP_SOURCE_DIR) / "tests/fixtures/catalogues/shotwell-0.30";
    char scratch[] = "/var/tmp/pp-catalogue-bench-XXXXXX";
    if (!::mkdtemp(scratch)) return 1;
    const std::filesystem::path root = scratch;
    const auto database = root / "data/shotwell/data/photo.db";
    std::printf("generating %d pictures in %d events ...\n", kPictures, kEvents);
    // Generated in a child, so that its memory does not count towards the source's peak.
    const pid_t child = ::fork();
    if (child == 0) {
        generate(fixture, database, root / "Pictures");
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;

    DeviceStorageManager settings(root / "settings.json");
    ImageLibraryConfiguration configuration;
    configuration.temporaryDirectory = root / "tmp";
    configuration.deletedBookmarksDirectory = root / "deleted";
    configuration.retainedImagesDirectory = root / "retained";
    configuration.settings = &settings;
    auto context = ImageLibraryContext::create(configuration);
    const long baseline = currentKilobytes();

    // The peer's statements: the reader's check and queries; the events, tags and saved searches
    // the root folders show; the first slice (50 pictures) of the large event.
    int largeEventId = 0;
    {
        sqlite3* raw = nullptr;
        sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        CPtr<sqlite3, sqlite3_close_v2> owner(raw);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(raw, "SELECT event_id FROM PhotoTable GROUP BY event_id HAVING count(*) = ?", -1, &statement,
                           nullptr);
        sqlite3_bind_int(statement, 1, kLargeEvent);
        if (sqlite3_step(statement) == SQLITE_ROW) largeEventId = sqlite3_column_int(statement, 0);
        sqlite3_finalize(statement);
    }
    const auto readScript = root / "peer-read.sql";
    writeScript(readScript,
                "PRAGMA quick_check;\n"
                "SELECT schema_version FROM VersionTable ORDER BY id LIMIT 1;\n"
                "SELECT count(*) FROM PhotoTable;\n"
                "SELECT id, filename, width, height, exposure_time, orientation, import_id, event_id, time_created, "
                "flags, rating, file_format, timestamp, title, comment, transformations, editable_id, developer, "
                "develop_shotwell_id, develop_camera_id, develop_embedded_id FROM PhotoTable;\n"
                "SELECT id, name, photo_id_list, time_created FROM TagTable;\n"
                "SELECT id, name, time_created FROM EventTable;\n"
                "SELECT id, name, operator FROM SavedSearchDBTable;\n"
                "SELECT search_id, search_type, context, text FROM SavedSearchDBTable_Text;\n");
    const auto rootScript = root / "peer-roots.sql";
    writeScript(rootScript,
                "SELECT id, name, time_created FROM EventTable;\n"
                "SELECT id, name, time_created FROM TagTable;\n"
                "SELECT id, name, operator FROM SavedSearchDBTable;\n");
    const auto sliceScript = root / "peer-slice.sql";
    writeScript(sliceScript,
                "SELECT id, filename, width, height, exposure_time, orientation, flags, rating, title, "
                "comment FROM PhotoTable WHERE event_id = " +
                    std::to_string(largeEventId) + " ORDER BY exposure_time, id LIMIT 50;\n");
    const ShellRun peerRead = runShell(database, readScript, false);
    const ShellRun peerRoots = runShell(database, rootScript, true);
    const ShellRun peerSlice = runShell(database, sliceScript, true);

    auto source = PhotoCatalogueSource::create(context, database, nullptr);
    settings.setInteger("VQPhotoCatalogueConsent-" + source->library().libraryKey(), 3);

    auto started = Clock::now();
    auto catalogue = source->catalogue();
    const double firstRead = milliseconds(Clock::now() - started);
    if (!catalogue || catalogue->pictures.size() != kPictures) {
        std::fprintf(stderr, "read %zu pictures\n", catalogue ? catalogue->pictures.size() : 0);
        return 1;
    }

    // Root folders as the page gets them: the folder objects encoded, icons included.
    started = Clock::now();
    std::vector<std::shared_ptr<ImageFolder>> roots;
    source->rootItems([&](auto result) { roots = result.value(); });
    size_t encoded = 0;
    for (auto& folder : roots) encoded += folder->json().dump().size();
    const double rootFolders = milliseconds(Clock::now() - started);

    // The first slice of the 5,000-picture event, encoded.
    std::string largeEvent;
    for (const auto& album : catalogue->albums) {
        if (album.kind == AlbumKind::event && album.pictures.size() == kLargeEvent) largeEvent = album.localIdentifier;
    }
    started = Clock::now();
    std::promise<double> firstSlice;
    bool delivered = false;
    std::promise<void> finished;
    source->folder("VQPhotoKitSourcePrefix+" + largeEvent, [&](auto result) {
        result.value()->items([&](ImageItemsResponse response) {
            if (!delivered) {
                delivered = true;
                nlohmann::json items = nlohmann::json::array();
                for (const auto& item : response.items) items.push_back(toJson(item));
                firstSlice.set_value(milliseconds(Clock::now() - started));
            }
            if (response.flags.isLast) finished.set_value();
        });
    });
    const double slice = firstSlice.get_future().get();
    finished.get_future().get();

    // A change: Shotwell flags a picture. Noticed by the monitor, settled, read again.
    source->startMonitoring();
    bool changed = false;
    source->addChangeListener([&](const PhotoCatalogue&, const PhotoCatalogue&) { changed = true; });
    started = Clock::now();
    {
        sqlite3* raw = nullptr;
        sqlite3_open(database.c_str(), &raw);
        execute(raw, "UPDATE PhotoTable SET flags = 16 WHERE id = 5");
        sqlite3_close(raw);
    }
    mainqueue::runUntil([&] { return changed; }, std::chrono::seconds(10));
    const double change = milliseconds(Clock::now() - started);

    started = Clock::now();
    source->refresh();
    const double reread = milliseconds(Clock::now() - started);

    const double peak = (peakKilobytes() - baseline) / 1024.0;
    std::printf("root folders: %zu (%zu bytes of JSON)\n", roots.size(), encoded);
    const ShellRun peerReread = runShell(database, readScript, false);
    report("first read of the library (copy, check, read)", firstRead, peerRead.milliseconds, 100);
    report("root folders from the last read, as JSON", rootFolders, peerRoots.milliseconds, 100);
    report("first slice of the 5,000-picture event, JSON", slice, peerSlice.milliseconds, 50);
    report("read again after a change", reread, peerReread.milliseconds, 0);
    // Between the write and the read the monitor waits for the writes to settle (a fixed
    // window); that wait has no counterpart in a shell.
    std::printf("%-46s %9.1f ms  (no peer: the watch and its %d ms settle window; target 1000 ms)\n",
                "change noticed, settled and read again", change, PhotoCatalogueSource::kSettleMilliseconds);
    report("peak memory above start (peer: its whole peak)", peak, peerRead.peakMebibytes, 50, "MiB");
    std::printf("the peer reads the file in place and includes its own start; ours copies the file first\n");

    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return changed ? 0 : 1;
}
