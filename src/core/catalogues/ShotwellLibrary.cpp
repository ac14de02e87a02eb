/*
 * Reads a catalogue database into a PhotoCatalogue. read() first compares a stamp of the database
 * and its write-ahead log with the last successful read and hands that read back when nothing
 * changed. Otherwise it takes an intact private copy and passes the opened copy to readCatalogue.
 * That function checks the schema, then reads backing files, pictures, tags, events and saved
 * searches, each step relying on the earlier ones. It builds the albums through CatalogueBuilder:
 * smart albums, years with their events, and the tag tree, whose albums with content become the
 * roots. Saved searches are evaluated in memory against each picture, not in SQL.
 */
#include "core/catalogues/ShotwellLibrary.h"

#include "base/CPtr.h"
#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/Text.h"
#include "base/Try.h"

#include <fcntl.h>
#include <glib.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>

namespace pp {
namespace {

using Statement = CPtr<sqlite3_stmt, sqlite3_finalize>;
using GDateTimePtr = CPtr<GDateTime, g_date_time_unref>;

// Flags Shotwell keeps per picture.
constexpr int64_t kFlagTrash = 0x04;
// Trash and offline pictures are dropped while reading; flagged ones fill the Flagged album and
// answer Flagged search conditions.
constexpr int64_t kFlagOffline = 0x08;
constexpr int64_t kFlagFlagged = 0x10;

// Shotwell's file formats: RAW pictures are shown through a developed copy.
constexpr int kFormatRaw = 1;

// Appends to the whole name rather than replacing an extension: photo.db with -wal gives
// photo.db-wal.
std::filesystem::path withSuffix(const std::filesystem::path& file, const char* suffix) {
    auto path = file;
    path += suffix;
    return path;
}

// A NULL column reads as an empty string, so optional text needs no separate check.
std::string columnText(sqlite3_stmt* statement, int column) {
    const auto* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : std::string();
}

// A statement that does not compile is logged with its SQL and comes back empty; callers treat
// that as an absent table or row.
Statement prepare(sqlite3* database, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database, sql, -1, &raw, nullptr) != SQLITE_OK) {
        log::error("Photo catalogue: {}: {}", sql, sqlite3_errmsg(database));
        return nullptr;
    }
    return Statement(raw);
}

// Column 1 of a table_info row is the column name. An unknown table gives an empty set, so every
// optional column then takes its fallback.
std::set<std::string> columnsOf(sqlite3* database, const std::string& table) {
    std::set<std::string> columns;
    auto statement = prepare(database, ("PRAGMA table_info(" + table + ")").c_str());
    while (statement && sqlite3_step(statement.get()) == SQLITE_ROW) columns.insert(columnText(statement.get(), 1));
    return columns;
}

bool hasTable(sqlite3* database, const char* table) {
    // The name is bound as a parameter, and the answer is true as soon as one matching row exists.
    auto statement = prepare(database, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    if (!statement) return false;
    sqlite3_bind_text(statement.get(), 1, table, -1, SQLITE_STATIC);
    return sqlite3_step(statement.get()) == SQLITE_ROW;
}

using catalogue::folded;

// Fractions of a second are dropped; the result is empty when GLib cannot represent the time.
GDateTimePtr localTime(double seconds) {
    return GDateTimePtr(g_date_time_new_from_unix_local(static_cast<gint64>(seconds)));
}

int localYear(double seconds) {
    auto time = localTime(seconds);
    // A time GLib cannot convert counts as 1970.
    return time ? g_date_time_get_year(time.get()) : 1970;
}

// One condition of a saved search, as Shotwell stores it.
struct SearchCondition {
    std::string table;  // "Text", "Flagged", "Rating", "MediaType", "Modified", "Date"
    std::string type;   // search_type
    std::string context;
    std::string text;
    // Rating conditions keep the rating here; Date conditions keep their first and second bound,
    // in seconds.
    int64_t number = 0;
    int64_t second = 0;
};

struct SavedSearch {
    int64_t id = 0;
    std::string name;
    std::string op;  // "ANY", "ALL" or "NONE"
    std::vector<SearchCondition> conditions;
};

struct EventRow {
    int64_t id = 0;
    std::string name;
    int64_t timeCreated = 0;
};

// Both sides go through folded before comparing. IS_NOT_SET holds when every candidate is empty,
// so a picture with no tags matches TAG IS_NOT_SET. IS_SET needs one non-empty candidate, and
// DOES_NOT_CONTAIN needs that no candidate contains the text. The other contexts need one
// candidate to match, and an unknown context matches nothing.
bool textMatches(const SearchCondition& condition, const std::vector<std::string>& candidates) {
    const std::string wanted = folded(condition.text);
    if (condition.context == "IS_NOT_SET") {
        return std::all_of(candidates.begin(), candidates.end(), [](const std::string& c) { return c.empty(); });
    }
    if (condition.context == "IS_SET") {
        return std::any_of(candidates.begin(), candidates.end(), [](const std::string& c) { return !c.empty(); });
    }
    if (condition.context == "DOES_NOT_CONTAIN") {
        return std::none_of(candidates.begin(), candidates.end(),
                            [&](const std::string& c) { return folded(c).find(wanted) != std::string::npos; });
    }
    return std::any_of(candidates.begin(), candidates.end(), [&](const std::string& candidate) {
        const std::string text = folded(candidate);
        // An empty wanted text is found in every candidate, so CONTAINS with no text matches any
        // picture that has a candidate.
        if (condition.context == "CONTAINS") return text.find(wanted) != std::string::npos;
        if (condition.context == "IS_EXACTLY") return text == wanted;
        if (condition.context == "STARTS_WITH") return startsWith(text, wanted);
        if (condition.context == "ENDS_WITH") return endsWith(text, wanted);
        return false;
    });
}

// Gives one number per local calendar day, ordered like the days: day 366 of year y is 400y + 366,
// still below day 1 of the next year at 400y + 401. A time GLib cannot convert gives 0.
int64_t dayOf(double seconds) {
    auto time = localTime(seconds);
    if (!time) return 0;
    return g_date_time_get_year(time.get()) * 400 + g_date_time_get_day_of_year(time.get());
}

// Decides one condition, where eventName is the picture's event title or empty. An unknown table
// matches nothing.
bool conditionMatches(const SearchCondition& condition, const CataloguePicture& picture, const std::string& eventName) {
    if (condition.table == "Text") {
        // The file name comes from the original path, not from an edited or developed copy.
        const std::string fileName = std::filesystem::path(picture.original).filename().string();
        if (condition.type == "TITLE") return textMatches(condition, {picture.title});
        if (condition.type == "TAG") return textMatches(condition, picture.tagNames);
        if (condition.type == "EVENT_NAME") return textMatches(condition, {eventName});
        if (condition.type == "FILE_NAME") return textMatches(condition, {fileName});
        if (condition.type == "COMMENT") return textMatches(condition, {picture.comment});
        // Any other text type searches title, event name, file name, comment and every tag name
        // together.
        std::vector<std::string> all{picture.title, eventName, fileName, picture.comment};
        all.insert(all.end(), picture.tagNames.begin(), picture.tagNames.end());
        return textMatches(condition, all);
    }
    if (condition.table == "Flagged") {
        const bool flagged = picture.flags & kFlagFlagged;
        // Any flag state other than UNFLAGGED asks for flagged pictures.
        return condition.context == "UNFLAGGED" ? !flagged : flagged;
    }
    if (condition.table == "Rating") {
        if (condition.context == "ONLY") return picture.rating == condition.number;
        if (condition.context == "AND_LOWER") return picture.rating <= condition.number;
        // Any other context keeps ratings at or above the number.
        return picture.rating >= condition.number;
    }
    if (condition.table == "MediaType") {
        // PHOTO_ALL covers every picture and PHOTO_RAW only the RAW format. IS_NOT inverts, so
        // PHOTO_RAW with IS_NOT keeps the pictures that are not RAW.
        bool isType =
            condition.text == "PHOTO_ALL" || (condition.text == "PHOTO_RAW" && picture.fileFormat == kFormatRaw);
        return condition.context == "IS_NOT" ? !isType : isType;
    }
    if (condition.table == "Modified") {
        // Only HAS_NO_EDITS asks for unedited pictures; any other state asks for edited ones.
        return condition.text == "HAS_NO_EDITS" ? !picture.edited : picture.edited;
    }
    if (condition.table == "Date") {
        const int64_t day = dayOf(picture.date);
        const int64_t one = dayOf(static_cast<double>(condition.number));
        const int64_t two = dayOf(static_cast<double>(condition.second));
        // IS_NOT_SET looks at the stored date itself; the other contexts compare day numbers, and
        // an unknown context means the same day as the first bound.
        if (condition.context == "IS_NOT_SET") return picture.date == 0;
        if (condition.context == "AFTER") return day > one;
        if (condition.context == "BEFORE") return day < one;
        // Both bounds are inclusive.
        if (condition.context == "BETWEEN") return day >= one && day <= two;
        return day == one;
    }
    return false;
}

// A search without conditions matches nothing, whatever its operator; an operator other than ALL
// or NONE acts as ANY.
bool searchMatches(const SavedSearch& search, const CataloguePicture& picture, const std::string& eventName) {
    if (search.conditions.empty()) return false;
    if (search.op == "ALL") {
        return std::all_of(search.conditions.begin(), search.conditions.end(),
                           [&](const SearchCondition& c) { return conditionMatches(c, picture, eventName); });
    }
    const bool any = std::any_of(search.conditions.begin(), search.conditions.end(),
                                 [&](const SearchCondition& c) { return conditionMatches(c, picture, eventName); });
    return search.op == "NONE" ? !any : any;
}

// Returns no searches when the library has no saved search table.
std::vector<SavedSearch> readSavedSearches(sqlite3* database) {
    std::vector<SavedSearch> searches;
    if (!hasTable(database, "SavedSearchDBTable")) return searches;
    std::map<int64_t, size_t> byId;
    if (auto statement = prepare(database, "SELECT id, name, operator FROM SavedSearchDBTable")) {
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            // The index is taken before the push, so it is the search's place in the list.
            byId[sqlite3_column_int64(statement.get(), 0)] = searches.size();
            searches.push_back(SavedSearch{sqlite3_column_int64(statement.get(), 0),
                                           columnText(statement.get(), 1),
                                           columnText(statement.get(), 2),
                                           {}});
        }
    }
    struct ConditionTable {
        const char* table;
        const char* sql;
    };
    // Each kind of condition has its own table; the columns are read into one record.
    static const ConditionTable tables[] = {
        {"Text", "SELECT search_id, search_type, context, text, 0, 0 FROM SavedSearchDBTable_Text"},
        {"Flagged", "SELECT search_id, search_type, flag_state, '', 0, 0 FROM SavedSearchDBTable_Flagged"},
        {"Rating", "SELECT search_id, search_type, context, '', rating, 0 FROM SavedSearchDBTable_Rating"},
        {"MediaType", "SELECT search_id, search_type, context, type, 0, 0 FROM SavedSearchDBTable_MediaType"},
        {"Modified", "SELECT search_id, search_type, context, modified_state, 0, 0 FROM SavedSearchDBTable_Modified"},
        {"Date", "SELECT search_id, search_type, context, '', date_one, date_two FROM SavedSearchDBTable_Date"},
    };
    // A condition table the library lacks is skipped, and no conditions of that kind are added.
    for (const auto& table : tables) {
        if (!hasTable(database, (std::string("SavedSearchDBTable_") + table.table).c_str())) continue;
        auto statement = prepare(database, table.sql);
        while (statement && sqlite3_step(statement.get()) == SQLITE_ROW) {
            auto found = byId.find(sqlite3_column_int64(statement.get(), 0));
            // Rows of a search missing from the main table are dropped.
            if (found == byId.end()) continue;
            searches[found->second].conditions.push_back(
                SearchCondition{table.table, columnText(statement.get(), 1), columnText(statement.get(), 2),
                                columnText(statement.get(), 3), sqlite3_column_int64(statement.get(), 4),
                                sqlite3_column_int64(statement.get(), 5)});
        }
    }
    return searches;
}

// Picture ids in a tag's list: "thumb" and 16 hexadecimal digits per picture, comma-separated
// (videos are listed as "video-..." and are not pictures).
std::vector<int64_t> taggedPictureIds(std::string_view list) {
    std::vector<int64_t> ids;
    size_t start = 0;
    // Items are split at commas; empty items and items not starting with thumb are skipped, and a
    // trailing comma just ends the loop.
    while (start < list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        auto item = list.substr(start, comma - start);
        // The rest after thumb must parse fully as hexadecimal: thumb000000000000002a gives 42,
        // while a stray character leaves end short of the terminator and drops the item.
        if (startsWith(item, "thumb") && item.size() > 5) {
            const std::string hex(item.substr(5));
            char* end = nullptr;
            const auto id = std::strtoll(hex.c_str(), &end, 16);
            if (end && *end == '\0') ids.push_back(id);
        }
        start = comma + 1;
    }
    return ids;
}

// Adds albums with local identifiers prefixed by the library key, so equal album ids from two
// libraries stay apart. It keeps references to the key and to the catalogue, which must both
// outlive it.
class CatalogueBuilder {
public:
    CatalogueBuilder(const std::string& key, PhotoCatalogue& catalogue) : m_key(key), m_catalogue(catalogue) {}

    // Returns the new album's index, the value the other members take.
    uint32_t add(AlbumKind kind, const std::string& localIdentifier, std::string title) {
        return catalogue::addAlbum(m_catalogue, kind, m_key + "-" + localIdentifier, std::move(title));
    }

    CatalogueAlbum& album(uint32_t index) { return m_catalogue.albums[index]; }
    void sortPictures(std::vector<uint32_t>& pictures) const { catalogue::sortPictures(m_catalogue, pictures); }
    void sortAlbums(std::vector<uint32_t>& albums) const { catalogue::sortAlbums(m_catalogue, albums); }
    bool hasContent(uint32_t index) const { return catalogue::hasContent(m_catalogue, index); }

private:
    const std::string& m_key;
    PhotoCatalogue& m_catalogue;
};

// Tells whether files exist as regular files, looking each up from its folder: a library lists
// the pictures of one folder together, so the folder's path is walked once for all of them rather
// than once per picture.
class FileProbe {
public:
    FileProbe() = default;
    FileProbe(const FileProbe&) = delete;
    FileProbe& operator=(const FileProbe&) = delete;
    ~FileProbe() { closeFolder(); }

    // A path with no slash, or with only a leading one, is checked with a plain stat. Other paths
    // open their folder once and check the name relative to it: /p/a.jpg then /p/b.jpg open /p
    // once, and /q/c.jpg then closes /p and opens /q.
    bool isRegularFile(const std::string& file) {
        struct stat status {};
        const size_t slash = file.rfind('/');
        if (slash == std::string::npos || slash == 0) {
            return ::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode);
        }
        const std::string_view folder(file.data(), slash);
        if (folder != m_folder) {
            closeFolder();
            m_folder.assign(folder);
            // O_PATH opens the folder only for lookups; O_CLOEXEC keeps the descriptor out of
            // child processes.
            m_descriptor = ::open(m_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        // A folder that cannot be found has none of its files.
        if (m_descriptor < 0) return false;
        // Symbolic links are followed. A folder that failed to open is not tried again until a
        // file from another folder comes in between.
        return ::fstatat(m_descriptor, file.c_str() + slash + 1, &status, 0) == 0 && S_ISREG(status.st_mode);
    }

private:
    void closeFolder() {
        if (m_descriptor >= 0) ::close(m_descriptor);
        m_descriptor = -1;
    }

    std::string m_folder;
    // -1 means no folder is open.
    int m_descriptor = -1;
};

// Negative ids, such as the -1 selected when a column is absent, give none. So do ids missing from
// the table and copies that are not regular files, and the picture then falls back to its
// original.
std::optional<std::filesystem::path> backingFile(const std::map<int64_t, std::filesystem::path>& backing, int64_t id) {
    if (id < 0) return std::nullopt;
    auto found = backing.find(id);
    if (found == backing.end()) return std::nullopt;
    std::error_code error;
    if (!std::filesystem::is_regular_file(found->second, error)) return std::nullopt;
    return found->second;
}

// The library's schema version, when this reader knows it. While Shotwell creates a new library
// its tables appear one by one; such a library is read once it is complete.
Result<int, PhotoCatalogueReadError> knownSchema(sqlite3* database, const std::filesystem::path& source) {
    // A missing table reports unreadable rather than unknownSchema. The source then keeps its last
    // read and tries again on the next change, instead of listing nothing.
    for (const char* table : {"VersionTable", "PhotoTable", "EventTable", "TagTable"}) {
        if (!hasTable(database, table)) return fail(PhotoCatalogueReadError::unreadable);
    }
    int version = 0;
    {
        // Only the first version row by id counts.
        auto statement = prepare(database, "SELECT schema_version FROM VersionTable ORDER BY id LIMIT 1");
        if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) {
            log::error("Shotwell library {} has no schema version; not listed", source.string());
            return fail(PhotoCatalogueReadError::unknownSchema);
        }
        version = sqlite3_column_int(statement.get(), 0);
    }
    // The known range is inclusive at both ends.
    if (version < kOldestShotwellSchema || version > kNewestShotwellSchema) {
        log::error("Shotwell library {} has schema {}, known are {} to {}; not listed", source.string(), version,
                   kOldestShotwellSchema, kNewestShotwellSchema);
        return fail(PhotoCatalogueReadError::unknownSchema);
    }
    return version;
}

// The edited and developed copies of pictures, by their row id.
std::map<int64_t, std::filesystem::path> readBackingFiles(sqlite3* database) {
    // A library without the table has no copies, so every picture shows its original.
    std::map<int64_t, std::filesystem::path> backing;
    if (hasTable(database, "BackingPhotoTable")) {
        auto statement = prepare(database, "SELECT id, filepath FROM BackingPhotoTable");
        while (statement && sqlite3_step(statement.get()) == SQLITE_ROW) {
            backing[sqlite3_column_int64(statement.get(), 0)] = columnText(statement.get(), 1);
        }
    }
    return backing;
}

// The pictures whose files exist into `catalogue`, without the ones in the trash or offline;
// answers each picture's place in the catalogue by its row id.
Result<std::unordered_map<int64_t, uint32_t>, PhotoCatalogueReadError> readPictures(
    sqlite3* database, const std::string& key, const std::map<int64_t, std::filesystem::path>& backing,
    PhotoCatalogue& catalogue) {
    // Columns that came with later schemas are read where they exist.
    const auto columns = columnsOf(database, "PhotoTable");
    // A missing column is replaced by a literal, which keeps every later column at its index. With
    // no editable_id the query selects -1 there, and backingFile turns that into none.
    auto column = [&columns](const char* name, const char* fallback) {
        return columns.count(name) ? std::string(name) : std::string(fallback);
    };
    // The loop below reads columns by position, from 0 for id to 20 for develop_embedded_id, so
    // this order must stay as it is.
    const std::string sql =
        "SELECT id, filename, width, height, exposure_time, orientation, import_id, event_id, time_created, flags, "
        "rating, file_format, timestamp, " +
        column("title", "NULL") + ", " + column("comment", "NULL") + ", " + column("transformations", "NULL") + ", " +
        column("editable_id", "-1") + ", " + column("developer", "NULL") + ", " + column("develop_shotwell_id", "-1") +
        ", " + column("develop_camera_id", "-1") + ", " + column("develop_embedded_id", "-1") + " FROM PhotoTable";
    auto photos = prepare(database, sql.c_str());
    // A query that does not compile means the table differs from what this reader expects.
    if (!photos) return fail(PhotoCatalogueReadError::unknownSchema);
    // Room for every row at once: growing the list step by step would move every picture and
    // hold the old and the new list together.
    if (auto count = prepare(database, "SELECT count(*) FROM PhotoTable");
        count && sqlite3_step(count.get()) == SQLITE_ROW) {
        // A negative count is clamped to zero. When the count fails, nothing is reserved and the
        // lists grow as usual.
        const auto rows = static_cast<size_t>(std::max<int64_t>(0, sqlite3_column_int64(count.get(), 0)));
        catalogue.pictures.reserve(rows);
        catalogue.pictureIndex.reserve(rows);
    }
    std::unordered_map<int64_t, uint32_t> pictureByRow;
    // Sized from the pictures' reserved capacity, which is zero when the count failed.
    pictureByRow.reserve(catalogue.pictures.capacity());
    FileProbe probe;
    while (sqlite3_step(photos.get()) == SQLITE_ROW) {
        sqlite3_stmt* row = photos.get();
        const int64_t flags = sqlite3_column_int64(row, 9);
        // Pictures in the trash or marked offline are not shown.
        if (flags & (kFlagTrash | kFlagOffline)) continue;
        CataloguePicture picture;
        picture.rowId = sqlite3_column_int64(row, 0);
        picture.original = columnText(row, 1);
        picture.width = sqlite3_column_int(row, 2);
        picture.height = sqlite3_column_int(row, 3);
        const int64_t exposure = sqlite3_column_int64(row, 4);
        picture.orientation = sqlite3_column_int(row, 5);
        // An orientation outside 1 to 8 is taken as 1, upright.
        if (picture.orientation < 1 || picture.orientation > 8) picture.orientation = 1;
        picture.importId = sqlite3_column_int64(row, 6);
        // A NULL event becomes -1, which the year building skips.
        picture.eventId = sqlite3_column_type(row, 7) == SQLITE_NULL ? -1 : sqlite3_column_int64(row, 7);
        picture.timeCreated = sqlite3_column_int64(row, 8);
        picture.flags = flags;
        picture.rating = sqlite3_column_int(row, 10);
        picture.fileFormat = sqlite3_column_int(row, 11);
        picture.modified = static_cast<double>(sqlite3_column_int64(row, 12));
        picture.title = columnText(row, 13);
        picture.comment = columnText(row, 14);
        const std::string transformations = columnText(row, 15);
        const int64_t editable = sqlite3_column_int64(row, 16);
        const std::string developer = columnText(row, 17);
        // The capture time wins when it is positive; otherwise the row's creation time is used.
        picture.date = static_cast<double>(exposure > 0 ? exposure : picture.timeCreated);

        // The edited copy (an external editor's) wins; a RAW picture shows the developer's copy.
        std::optional<std::filesystem::path> copy = backingFile(backing, editable);
        if (!copy && picture.fileFormat == kFormatRaw) {
            // The developer picks the column: CAMERA reads develop_camera_id (19), EMBEDDED reads
            // develop_embedded_id (20), and anything else reads develop_shotwell_id (18).
            const int developerColumn = developer == "CAMERA" ? 19 : developer == "EMBEDDED" ? 20 : 18;
            copy = backingFile(backing, sqlite3_column_int64(row, developerColumn));
        }
        picture.file = copy ? copy->string() : picture.original;
        // A picture counts as edited when it has a copy or any stored transformations, even ones
        // that hold no crop.
        picture.edited = copy.has_value() || !transformations.empty();
        // The crop is measured against the width and height stored for the row.
        picture.crop = shotwellCrop(transformations, picture.width, picture.height);
        // A picture whose file is gone (deleted, on an unplugged disk) is left out.
        if (!probe.isRegularFile(picture.file)) continue;
        // Row 12 created at 1000 in a library with key K gets K-p12-1000.
        picture.localIdentifier =
            key + "-p" + std::to_string(picture.rowId) + "-" + std::to_string(picture.timeCreated);
        // Both maps take the position before the push, which is the picture's index. Skipped rows
        // appear in neither, so tags and searches do not see them.
        pictureByRow[picture.rowId] = static_cast<uint32_t>(catalogue.pictures.size());
        catalogue.pictureIndex[picture.localIdentifier] = static_cast<uint32_t>(catalogue.pictures.size());
        catalogue.pictures.push_back(std::move(picture));
    }
    return pictureByRow;
}

// A tag's own name: "/Places/Spain" is "Spain".
std::string leafName(const std::string& name) {
    // Only names that start with a slash are split: /Places gives Places, while a name such as
    // a/b, without the leading slash, stays whole.
    if (name.empty() || name[0] != '/') return name;
    return name.substr(name.rfind('/') + 1);
}

struct TagRow {
    int64_t id = 0;
    std::string name;
    int64_t timeCreated = 0;
    std::vector<uint32_t> pictures;
};

// Tags: "/Places/Spain" is the child of "/Places"; a name without a leading "/" is a tag at the
// top. Their pictures also get the tag names the saved searches match.
std::vector<TagRow> readTags(sqlite3* database, const std::unordered_map<int64_t, uint32_t>& pictureByRow,
                             PhotoCatalogue& catalogue) {
    std::vector<TagRow> tags;
    if (auto statement = prepare(database, "SELECT id, name, photo_id_list, time_created FROM TagTable")) {
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            TagRow tag{sqlite3_column_int64(statement.get(), 0),
                       columnText(statement.get(), 1),
                       sqlite3_column_int64(statement.get(), 3),
                       {}};
            // Ids of pictures dropped above, or not in the library, are skipped.
            for (auto id : taggedPictureIds(columnText(statement.get(), 2))) {
                if (auto found = pictureByRow.find(id); found != pictureByRow.end())
                    tag.pictures.push_back(found->second);
            }
            tags.push_back(std::move(tag));
        }
    }
    for (const auto& tag : tags) {
        // Runs after all tags are read; a picture in two tags with the same leaf name gets that
        // name twice.
        for (auto picture : tag.pictures) catalogue.pictures[picture].tagNames.push_back(leafName(tag.name));
    }
    return tags;
}

std::unordered_map<int64_t, EventRow> readEvents(sqlite3* database) {
    std::unordered_map<int64_t, EventRow> events;
    // Keyed by event id, which the pictures' eventId refers to.
    if (auto statement = prepare(database, "SELECT id, name, time_created FROM EventTable")) {
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            const int64_t id = sqlite3_column_int64(statement.get(), 0);
            events[id] = EventRow{id, columnText(statement.get(), 1), sqlite3_column_int64(statement.get(), 2)};
        }
    }
    return events;
}

// The smart albums: the flagged pictures, the last import, the saved searches.
std::vector<uint32_t> addSmartAlbums(CatalogueBuilder& builder, const PhotoCatalogue& catalogue,
                                     const std::vector<SavedSearch>& searches,
                                     const std::unordered_map<int64_t, EventRow>& events) {
    std::vector<uint32_t> smartAlbums;
    // The Flagged album is added even when it is empty; addRoots decides later whether it is
    // listed.
    const uint32_t flagged = builder.add(AlbumKind::smartAlbum, "flagged", "Flagged");
    int64_t lastImport = 0;
    for (uint32_t i = 0; i < catalogue.pictures.size(); ++i) {
        const auto& picture = catalogue.pictures[i];
        if (picture.flags & kFlagFlagged) builder.album(flagged).pictures.push_back(i);
        // The last import is the highest import id, starting from 0, so with no positive ids the
        // pictures with import id 0 make it up.
        lastImport = std::max(lastImport, picture.importId);
    }
    const uint32_t imported = builder.add(AlbumKind::smartAlbum, "last-import", "Last import");
    for (uint32_t i = 0; i < catalogue.pictures.size(); ++i) {
        if (catalogue.pictures[i].importId == lastImport) builder.album(imported).pictures.push_back(i);
    }
    builder.sortPictures(builder.album(flagged).pictures);
    builder.sortPictures(builder.album(imported).pictures);
    smartAlbums = {flagged, imported};
    for (const auto& search : searches) {
        const uint32_t album = builder.add(AlbumKind::smartAlbum, "s" + std::to_string(search.id), search.name);
        for (uint32_t i = 0; i < catalogue.pictures.size(); ++i) {
            const auto& picture = catalogue.pictures[i];
            // A picture whose event is unknown is searched with an empty event name, so EVENT_NAME
            // IS_NOT_SET matches it.
            auto event = events.find(picture.eventId);
            const std::string eventName = event == events.end() ? std::string() : event->second.name;
            if (searchMatches(search, picture, eventName)) builder.album(album).pictures.push_back(i);
        }
        builder.sortPictures(builder.album(album).pictures);
        smartAlbums.push_back(album);
    }
    return smartAlbums;
}

// The years, each holding the events whose earliest picture it saw; an event without a name is
// named by that picture's date, as Shotwell shows it.
std::vector<uint32_t> addEventYears(CatalogueBuilder& builder, const PhotoCatalogue& catalogue,
                                    const std::unordered_map<int64_t, EventRow>& events) {
    std::vector<uint32_t> yearAlbums;
    std::map<int64_t, std::vector<uint32_t>> eventPictures;
    for (uint32_t i = 0; i < catalogue.pictures.size(); ++i) {
        const auto eventId = catalogue.pictures[i].eventId;
        // Pictures without an event, or whose event row is missing, belong to no year.
        if (eventId >= 0 && events.count(eventId)) eventPictures[eventId].push_back(i);
    }
    std::map<int, uint32_t> years;
    for (auto& [eventId, pictures] : eventPictures) {
        // Sorted first, so the front picture is the one the event's date and year come from.
        builder.sortPictures(pictures);
        const auto& row = events.at(eventId);
        const double start = catalogue.pictures[pictures.front()].date;
        const std::string title = row.name.empty() ? shotwellEventDateName(start) : row.name;
        const uint32_t event =
            builder.add(AlbumKind::event, "e" + std::to_string(eventId) + "-" + std::to_string(row.timeCreated), title);
        builder.album(event).pictures = std::move(pictures);
        // The year is the local year of that first picture, so an event running across a new year
        // sits in the year it began.
        const int year = localYear(start);
        auto found = years.find(year);
        if (found == years.end()) {
            // A year album is created by the first event that falls in that year.
            found = years.emplace(year, builder.add(AlbumKind::year, "y" + std::to_string(year), std::to_string(year)))
                        .first;
        }
        builder.album(found->second).albums.push_back(event);
    }
    // Each year's events go through sortAlbums; the years come out in ascending order and are
    // sorted again among the roots.
    for (auto& [year, album] : years) {
        builder.sortAlbums(builder.album(album).albums);
        yearAlbums.push_back(album);
    }
    return yearAlbums;
}

// The tag tree; answers its top tags.
std::vector<uint32_t> addTagTree(CatalogueBuilder& builder, std::vector<TagRow>& tags) {
    // Works in two passes. The first makes one album per tag and maps its full name to it; the
    // second hangs each tag under the tag named by everything before its last slash. /Places/Spain
    // goes under /Places when that tag exists; otherwise it becomes a top tag, like /Places itself
    // (slash at 0) and names without a leading slash.
    std::vector<uint32_t> topTags;
    std::unordered_map<std::string, uint32_t> tagAlbums;
    for (auto& tag : tags) {
        builder.sortPictures(tag.pictures);
        const uint32_t album = builder.add(
            AlbumKind::tag, "t" + std::to_string(tag.id) + "-" + std::to_string(tag.timeCreated), leafName(tag.name));
        builder.album(album).pictures = tag.pictures;
        tagAlbums[tag.name] = album;
    }
    for (const auto& tag : tags) {
        const uint32_t album = tagAlbums[tag.name];
        const size_t slash = tag.name.rfind('/');
        if (!tag.name.empty() && tag.name[0] == '/' && slash > 0) {
            auto parent = tagAlbums.find(tag.name.substr(0, slash));
            if (parent != tagAlbums.end()) {
                builder.album(parent->second).albums.push_back(album);
                continue;
            }
        }
        topTags.push_back(album);
    }
    // Children are sorted only after every tag has been attached.
    for (const auto& [name, album] : tagAlbums) builder.sortAlbums(builder.album(album).albums);
    return topTags;
}

// The top-level albums that list anything: the smart albums, then the others, each in title order.
void addRoots(CatalogueBuilder& builder, PhotoCatalogue& catalogue, std::vector<uint32_t> smartAlbums,
              std::vector<uint32_t> topFolders) {
    // Smart albums come first and then the years and top tags, each group in the order sortAlbums
    // gives; albums without content are left out.
    builder.sortAlbums(smartAlbums);
    builder.sortAlbums(topFolders);
    for (auto album : smartAlbums) {
        if (builder.hasContent(album)) catalogue.roots.push_back(album);
    }
    for (auto album : topFolders) {
        if (builder.hasContent(album)) catalogue.roots.push_back(album);
    }
}

// The steps must run in this order: tags need the row map from the pictures, and smart albums need
// the tag names and the events. A schema or picture failure returns before anything is built; the
// other tables add only what they have.
Result<std::shared_ptr<const PhotoCatalogue>, PhotoCatalogueReadError> readCatalogue(
    sqlite3* database, const std::string& key, const std::filesystem::path& source) {
    auto catalogue = std::make_shared<PhotoCatalogue>();
    catalogue->schemaVersion = PP_TRY(knownSchema(database, source));
    const auto backing = readBackingFiles(database);
    const auto pictureByRow = PP_TRY(readPictures(database, key, backing, *catalogue));
    auto tags = readTags(database, pictureByRow, *catalogue);
    const auto events = readEvents(database);
    const auto searches = readSavedSearches(database);

    CatalogueBuilder builder(key, *catalogue);
    auto smartAlbums = addSmartAlbums(builder, *catalogue, searches, events);
    auto topFolders = addEventYears(builder, *catalogue, events);
    const auto topTags = addTagTree(builder, tags);
    topFolders.insert(topFolders.end(), topTags.begin(), topTags.end());
    addRoots(builder, *catalogue, std::move(smartAlbums), std::move(topFolders));
    return std::shared_ptr<const PhotoCatalogue>(std::move(catalogue));
}

}  // namespace

// The per-user data folder comes first, then the same layout under the sandboxed application
// folder in home.
std::vector<std::filesystem::path> shotwellLibraryCandidates(const std::filesystem::path& dataHome,
                                                             const std::filesystem::path& home) {
    return {dataHome / "shotwell" / "data" / "photo.db",
            home / ".var" / "app" / "org.gnome.Shotwell" / "data" / "shotwell" / "data" / "photo.db"};
}

// Reads the crop group of the key-file text, whose left, top, right and bottom edges are
// inclusive. Edges beyond the picture are clamped to its last column or row, and the width is
// right - left + 1. For 4000 × 3000, left 100, top 50, right 5000 and bottom 2999 give {100, 50,
// 3900, 2950}. Crossed edges give none, as do empty text, a non-positive size and text that is not
// a key file.
std::optional<CropRect> shotwellCrop(const std::string& transformations, int width, int height) {
    if (transformations.empty() || width <= 0 || height <= 0) return std::nullopt;
    using KeyFile = CPtr<GKeyFile, g_key_file_free>;
    KeyFile file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), transformations.data(), transformations.size(), G_KEY_FILE_NONE,
                                   nullptr)) {
        return std::nullopt;
    }
    if (!g_key_file_has_group(file.get(), "crop")) return std::nullopt;
    int64_t edges[4] = {};
    const char* const names[] = {"left", "top", "right", "bottom"};
    for (int i = 0; i < 4; ++i) {
        GErrorHolder error;
        edges[i] = g_key_file_get_int64(file.get(), "crop", names[i], error.out());
        // Shotwell itself ignores a crop with a missing or negative edge.
        if (error || edges[i] < 0) return std::nullopt;
    }
    const int64_t left = std::min<int64_t>(edges[0], width - 1);
    const int64_t top = std::min<int64_t>(edges[1], height - 1);
    const int64_t right = std::min<int64_t>(edges[2], width - 1);
    const int64_t bottom = std::min<int64_t>(edges[3], height - 1);
    if (right < left || bottom < top) return std::nullopt;
    CropRect crop{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left + 1),
                  static_cast<int>(bottom - top + 1)};
    // A crop of the whole picture changes nothing.
    if (crop == CropRect{0, 0, width, height}) return std::nullopt;
    return crop;
}

// Builds weekday, month, day of month and year from fixed tables. GLib numbers weekdays from 1 for
// Monday and months from 1, hence the -1. A time GLib cannot convert gives an empty name.
std::string shotwellEventDateName(double seconds) {
    auto time = localTime(seconds);
    if (!time) return {};
    // English month and day names whatever the locale, like the rest of the container's texts.
    static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return std::string(days[g_date_time_get_day_of_week(time.get()) - 1]) + " " +
           months[g_date_time_get_month(time.get()) - 1] + " " +
           std::to_string(g_date_time_get_day_of_month(time.get())) + ", " +
           std::to_string(g_date_time_get_year(time.get()));
}

// The key is computed once; every identifier and the scratch copy's file name use it.
ShotwellLibrary::ShotwellLibrary(std::filesystem::path database, std::filesystem::path scratchDirectory)
    : m_database(std::move(database)), m_scratch(std::move(scratchDirectory)) {
    // Identifiers stay the same for the same library and differ between libraries.
    m_libraryKey = catalogue::pathKey(m_database);
}

namespace {

// The library's database and write-ahead log as they are now: size, modification time and file.
// Empty (nothing to compare) while either was written in the last two seconds: file times are
// coarse, so a write soon after another may leave them as they were.
std::string libraryStamp(const std::filesystem::path& database) {
    // The realtime clock is used because file times are wall-clock times. A missing file adds -;
    // as its part, which is how a library without a write-ahead log is stamped. Device, inode,
    // size and time catch a replaced file as well as a rewritten one.
    constexpr int64_t kSettledNanoseconds = 2'000'000'000;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t nowNanoseconds = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    std::string stamp;
    for (const auto& file : {database, withSuffix(database, "-wal")}) {
        struct stat status {};
        if (::stat(file.c_str(), &status) != 0) {
            stamp += "-;";
            continue;
        }
        const int64_t modified = static_cast<int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
        // Any file touched less than two seconds ago makes the whole stamp empty, and read does
        // not reuse a read with an empty stamp.
        if (nowNanoseconds - modified < kSettledNanoseconds) return {};
        stamp += std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
                 std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
                 std::to_string(status.st_mtim.tv_nsec) + ";";
    }
    return stamp;
}

}  // namespace

Result<std::shared_ptr<const PhotoCatalogue>, PhotoCatalogueReadError> ShotwellLibrary::read() const {
    // A database that is gone reports missing before any copy is tried.
    if (!exists()) return fail(PhotoCatalogueReadError::missing);
    // Taken before the copy: a write during the copy changes it, so that read is not reused.
    const std::string stamp = libraryStamp(m_database);
    {
        std::lock_guard lock(m_lastMutex);
        // The last read is reused only when a stamp exists, it equals the stamp stored with that
        // read, and no write is running.
        if (m_last && !stamp.empty() && stamp == m_lastStamp && !writeInProgress()) return m_last;
    }
    // The copy goes to a scratch file named by the library key, so two libraries do not share one;
    // a failed copy passes its error on.
    const auto copy = PP_TRY(
        intactCatalogueCopy(m_database, m_scratch / ("shotwell-" + m_libraryKey + ".db"), m_copyHook, m_lastAttempts));
    auto result = readCatalogueCopy(
        copy, [this](sqlite3* database) { return readCatalogue(database, m_libraryKey, m_database); });
    if (result) {
        std::lock_guard lock(m_lastMutex);
        // Stored only on success; an empty stamp is stored too but never matches.
        m_lastStamp = stamp;
        m_last = result.value();
    }
    return result;
}

}  // namespace pp
