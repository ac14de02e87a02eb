// The photo catalogue source on a large Shotwell library: 20,000 pictures in 400 events (one of
// them with 5,000), generated into the real schema of the committed Shotwell fixture. Measures
// the first read, the root folders, the first slice of the large event, a change noticed and
// read again, and the peak memory, and runs the sqlite3 shell on the same picture query in the
// same run as the peer.
//
// Usage: catalogue_bench [FIXTURE_DIR]

#include "base/CPtr.h"
#include "base/MainQueue.h"
#include "base/Settings.h"
#include "core/catalogues/PhotoCatalogueFolder.h"
#include "core/catalogues/PhotoCatalogueSource.h"
#include "core/images/ImageLibraryContext.h"
#include "core/images/WatchController.h"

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

void report(const char* what, double measured, double target, const char* unit = "ms") {
    std::printf("%-48s %9.1f %s  target %6.0f %s  ratio %.2f\n", what, measured, unit, target, unit, measured / target);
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

    // The peer: the sqlite3 shell reading the same picture rows from the same file.
    const std::string peerQuery =
        "SELECT id, filename, width, height, exposure_time, orientation, import_id, event_id, time_created, flags "
        "FROM PhotoTable";
    const auto peerStart = Clock::now();
    const std::string command = "sqlite3 -readonly '" + database.string() + "' '" + peerQuery + "' > /dev/null";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "peer failed\n");
    const double peer = milliseconds(Clock::now() - peerStart);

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
    report("first read of the library (copy, check, read)", firstRead, 100);
    report("  peer: sqlite3 shell, the same picture rows", peer, 100);
    std::printf("  read / peer: %.2f\n", firstRead / peer);
    report("root folders from the last read", rootFolders, 100);
    report("first slice of the 5,000-picture event", slice, 50);
    report("change noticed, settled and read again", change, 1000);
    report("  of which a read", reread, change);
    report("peak memory above start", peak, 50, "MiB");

    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return changed ? 0 : 1;
}
