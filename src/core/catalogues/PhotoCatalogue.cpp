#include "core/catalogues/PhotoCatalogue.h"

#include "base/CPtr.h"
#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/Text.h"

#include <fcntl.h>
#include <glib.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <unordered_set>

namespace pp {
namespace {

using Database = CPtr<sqlite3, sqlite3_close_v2>;
using Statement = CPtr<sqlite3_stmt, sqlite3_finalize>;

// Copies made before giving up as unreadable; the pause comes only before attempts after the
// first, so at most four pauses of 60 ms.
constexpr int kCopyAttempts = 5;
constexpr auto kCopyRetryPause = std::chrono::milliseconds(60);

// Stamps are compared as optionals, so a file that appears or vanishes between two stamps also
// counts as a change.
struct FileStamp {
    int64_t size = -1;
    int64_t modifiedNanoseconds = -1;
    bool operator==(const FileStamp&) const = default;
};

// The time is whole nanoseconds, e.g. 2 s and 5 ns become 2000000005; a file that cannot be
// stat'ed gives no stamp.
std::optional<FileStamp> stampOf(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return std::nullopt;
    return FileStamp{static_cast<int64_t>(status.st_size),
                     static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

// A missing file and a zero-length file both count as empty, so a leftover zero-length journal is
// not taken for an open write.
bool nonEmptyFile(const std::filesystem::path& file) {
    auto stamp = stampOf(file);
    return stamp && stamp->size > 0;
}

// Appends to the last name itself ("Library.db" becomes "Library.db-wal"), where `operator/` would
// add a path component.
std::filesystem::path withSuffix(const std::filesystem::path& file, const char* suffix) {
    auto path = file;
    path += suffix;
    return path;
}

// Copies the bytes through descriptors of our own; nothing of SQLite touches the source.
bool copyBytes(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The destination is created owner-only (0600) and truncated, so a longer copy from an earlier
    // attempt leaves no tail.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        // Zero is end of file; an interrupted read is simply repeated.
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // Loops over short writes until the whole chunk is out; its `break` only leaves this loop,
        // hence the check after it.
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(out, buffer + written, static_cast<size_t>(got - written));
            if (put < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            written += put;
        }
        if (!ok) break;
    }
    ::close(in);
    // Closing the destination can report a delayed write error, so it counts toward the result.
    if (::close(out) != 0) ok = false;
    return ok;
}

// A NULL column gives an empty string.
std::string columnText(sqlite3_stmt* statement, int column) {
    const auto* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : std::string();
}

// Failure is logged and yields a null statement, which every caller must test.
Statement prepare(sqlite3* database, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database, sql, -1, &raw, nullptr) != SQLITE_OK) {
        log::error("Photo catalogue: {}: {}", sql, sqlite3_errmsg(database));
        return nullptr;
    }
    return Statement(raw);
}

}  // namespace

namespace catalogue {

// Resolves links and ".." where the path exists; on error the path as given is hashed. Only the
// first ten characters of the key are kept.
std::string pathKey(const std::filesystem::path& file) {
    std::error_code error;
    auto real = std::filesystem::weakly_canonical(file, error);
    // The same for the same library, different between libraries.
    return hashedKey((error ? file : real).string()).substr(0, 10);
}

// The new album's index is its position in `albums`; a duplicate identifier repoints the map at
// the newest album while the older one stays in the vector.
uint32_t addAlbum(PhotoCatalogue& catalogue, AlbumKind kind, std::string localIdentifier, std::string title) {
    const auto index = static_cast<uint32_t>(catalogue.albums.size());
    catalogue.albumIndex[localIdentifier] = index;
    catalogue.albums.push_back(CatalogueAlbum{std::move(localIdentifier), std::move(title), kind, {}, {}});
    return index;
}

// Equal dates fall back to the row id so the order is total and repeatable: two pictures dated 100
// with row ids 7 and 3 list 3 first.
void sortPictures(const PhotoCatalogue& catalogue, std::vector<uint32_t>& pictures) {
    const auto& all = catalogue.pictures;
    std::sort(pictures.begin(), pictures.end(), [&all](uint32_t a, uint32_t b) {
        return all[a].date != all[b].date ? all[a].date < all[b].date : all[a].rowId < all[b].rowId;
    });
}

void sortAlbums(const PhotoCatalogue& catalogue, std::vector<uint32_t>& albums) {
    // Collation keys are made once per album, not once per comparison.
    std::vector<std::pair<std::string, uint32_t>> keyed;
    keyed.reserve(albums.size());
    for (auto album : albums) {
        const auto& title = catalogue.albums[album].title;
        GCharPtr key(g_utf8_collate_key(folded(title).c_str(), -1));
        // The collation key holds no NUL, so the '\0' ends it below any key byte; titles whose
        // folded keys are equal are then ordered by their raw text, and the album index breaks any
        // tie left.
        keyed.emplace_back(std::string(key.get()) + '\0' + title, album);
    }
    std::sort(keyed.begin(), keyed.end());
    // Writes the sorted indices back over the same slots.
    for (size_t i = 0; i < keyed.size(); ++i) albums[i] = keyed[i].second;
}

bool hasContent(const PhotoCatalogue& catalogue, uint32_t index) {
    // A library's album tree can be as deep as its rows allow, and a damaged one can even loop
    // back on itself: walk it with a list of our own, each album once, never with the stack.
    std::vector<uint32_t> pending{index};
    // The start is marked seen, so a child pointing back to it is not visited again.
    std::unordered_set<uint32_t> seen{index};
    while (!pending.empty()) {
        // The reference points into the catalogue, not into `pending`, so popping right after does
        // not invalidate it.
        const auto& album = catalogue.albums[pending.back()];
        pending.pop_back();
        if (!album.pictures.empty()) return true;
        for (auto child : album.albums) {
            if (seen.insert(child).second) pending.push_back(child);
        }
    }
    return false;
}

std::string folded(std::string_view text) {
    // Compatibility normalization then case folding; text that is not valid UTF-8 fails to
    // normalize and is returned unchanged.
    GCharPtr normalized(g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_ALL));
    if (!normalized) return std::string(text);
    GCharPtr lowered(g_utf8_casefold(normalized.get(), -1));
    return lowered ? lowered.get() : normalized.get();
}

}  // namespace catalogue

std::string_view caseName(PhotoCatalogueReadError error) {
    switch (error) {
        case PhotoCatalogueReadError::busy: return "busy";
        case PhotoCatalogueReadError::missing: return "missing";
        case PhotoCatalogueReadError::unreadable: return "unreadable";
        case PhotoCatalogueReadError::unknownSchema: return "unknownSchema";
    }
    // Reached only for values outside the enumeration.
    return "unknown";
}

const CatalogueAlbum* PhotoCatalogue::album(std::string_view localIdentifier) const {
    // The map is keyed by `std::string`, so the view is copied for the lookup; the returned
    // pointer lives as long as the catalogue.
    auto found = albumIndex.find(std::string(localIdentifier));
    return found == albumIndex.end() ? nullptr : &albums[found->second];
}

const CataloguePicture* PhotoCatalogue::picture(std::string_view localIdentifier) const {
    auto found = pictureIndex.find(std::string(localIdentifier));
    return found == pictureIndex.end() ? nullptr : &pictures[found->second];
}

// The text is the title, one line per child (identifier, title), then one line per picture
// (identifier, orientation, file and any crop), so reordering, rotating, re-cropping or replacing
// a file changes the digest; an unknown album gives an empty string.
std::string PhotoCatalogue::albumDigest(std::string_view localIdentifier) const {
    const auto* found = album(localIdentifier);
    if (!found) return {};
    std::string text = found->title;
    for (auto child : found->albums) text += "\n" + albums[child].localIdentifier + "\t" + albums[child].title;
    for (auto picture : found->pictures) {
        const auto& p = pictures[picture];
        text += "\n" + p.localIdentifier + "\t" + std::to_string(p.orientation) + "\t" + p.file;
        if (p.crop) {
            text += "\t" + std::to_string(p.crop->left) + "," + std::to_string(p.crop->top) + "," +
                    std::to_string(p.crop->width) + "," + std::to_string(p.crop->height);
        }
    }
    return hashedKey(text);
}

std::string PhotoCatalogue::rootsDigest() const {
    std::string text;
    // One line per root in order, so adding, removing, renaming or reordering a root changes the
    // digest.
    for (auto root : roots) text += albums[root].localIdentifier + "\t" + albums[root].title + "\n";
    return hashedKey(text);
}

bool PhotoCatalogueReader::exists() const {
    std::error_code error;
    // The error code makes a missing or unreachable file answer false instead of throwing.
    return std::filesystem::is_regular_file(database(), error);
}

bool PhotoCatalogueReader::isReadable() const {
    return exists() && ::access(database().c_str(), R_OK) == 0;
}

bool PhotoCatalogueReader::writeInProgress() const {
    return nonEmptyFile(withSuffix(database(), "-journal"));
}

Result<std::filesystem::path, PhotoCatalogueReadError> intactCatalogueCopy(const std::filesystem::path& database,
                                                                           const std::filesystem::path& copy,
                                                                           const CatalogueCopyHook& hook,
                                                                           int& attempts) {
    std::error_code error;
    // A failure here is ignored; it shows up as the copy failing to open and the result
    // unreadable.
    std::filesystem::create_directories(copy.parent_path(), error);
    const auto journal = withSuffix(database, "-journal");
    const auto wal = withSuffix(database, "-wal");
    for (int attempt = 1; attempt <= kCopyAttempts; ++attempt) {
        // Reports the last attempt made, whether it succeeded or not.
        attempts = attempt;
        if (attempt > 1) std::this_thread::sleep_for(kCopyRetryPause);
        // An open write returns at once without retrying; waiting is left to the caller.
        if (nonEmptyFile(journal)) return fail(PhotoCatalogueReadError::busy);
        const auto before = stampOf(database);
        if (!before) return fail(PhotoCatalogueReadError::missing);
        const auto walBefore = stampOf(wal);
        // Clears a log copied in an earlier attempt so it is not applied to a database that now
        // has none.
        std::filesystem::remove(withSuffix(copy, "-wal"), error);
        // Failing to copy the database itself ends the attempts, while a failed log copy is
        // retried.
        if (!copyBytes(database, copy)) return fail(PhotoCatalogueReadError::unreadable);
        // In write-ahead mode the committed pages may still be in the log; it is copied beside.
        if (walBefore && walBefore->size > 0 && !copyBytes(wal, withSuffix(copy, "-wal"))) continue;
        if (hook) hook(copy, attempt);
        // The hook runs before this re-check; a journal appearing, or any change in the database's
        // or log's stamp, means the copy may be torn.
        if (nonEmptyFile(journal) || stampOf(database) != before || stampOf(wal) != walBefore) continue;

        sqlite3* raw = nullptr;
        // The copy is ours: a plain read-write open lets SQLite take in the copied log.
        const int opened = sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        // Wrapped at once so a handle returned with a failed open is also closed.
        Database opener(raw);
        if (opened != SQLITE_OK) continue;
        auto check = prepare(opener.get(), "PRAGMA quick_check");
        // A whole database answers a single row "ok"; any other answer, or a failure to prepare or
        // step, means copying again.
        if (!check || sqlite3_step(check.get()) != SQLITE_ROW || columnText(check.get(), 0) != "ok") {
            log::info("Photo catalogue copy {} failed its check; copying again", attempt);
            continue;
        }
        return copy;
    }
    log::error("Photo catalogue {}: no intact copy after {} attempts", database.string(), kCopyAttempts);
    return fail(PhotoCatalogueReadError::unreadable);
}

void removeCatalogueCopy(const std::filesystem::path& copy) {
    std::error_code error;
    std::filesystem::remove(copy, error);
    std::filesystem::remove(withSuffix(copy, "-wal"), error);
    std::filesystem::remove(withSuffix(copy, "-shm"), error);
    std::filesystem::remove(withSuffix(copy, "-journal"), error);
}

Result<std::shared_ptr<const PhotoCatalogue>, PhotoCatalogueReadError> readCatalogueCopy(
    const std::filesystem::path& copy, const CatalogueRead& read) {
    // Starts as unreadable so a failed open yields that; otherwise the reader's result replaces
    // it.
    Result<std::shared_ptr<const PhotoCatalogue>, PhotoCatalogueReadError> result =
        fail(PhotoCatalogueReadError::unreadable);
    {
        sqlite3* raw = nullptr;
        const int opened = sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        Database database(raw);
        if (opened == SQLITE_OK) result = read(database.get());
    }
    // Runs whatever the outcome, including a failed open.
    removeCatalogueCopy(copy);
    return result;
}

}  // namespace pp
