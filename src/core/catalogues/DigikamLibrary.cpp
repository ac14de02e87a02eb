/*
 * Builds a read-only photo catalogue from a digiKam SQLite library by locating the database path
 * in digiKam's config file, then reading a scratch copy of it. readCatalogue runs the steps in
 * order: it checks the schema version, builds folder albums from collection roots and their
 * folders, builds tag albums, reads pictures whose files exist on disk, files pictures into tag
 * albums, and evaluates saved searches into smart albums. It then sorts every album and picks the
 * top-level ones. Folders, Tags and Pictures carry lookups from one step to the next. PictureFacts
 * holds the per-picture text and ids that saved searches are matched against.
 */
#include "core/catalogues/DigikamLibrary.h"

#include "base/CPtr.h"
#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/Text.h"
#include "base/Try.h"

#include <glib.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <unordered_map>

namespace pp {
namespace {

using Statement = CPtr<sqlite3_stmt, sqlite3_finalize>;
using GDateTimePtr = CPtr<GDateTime, g_date_time_unref>;
using GTimeZonePtr = CPtr<GTimeZone, g_time_zone_unref>;

// digiKam's item states and kinds: only visible pictures are shown.
constexpr int kStatusVisible = 1;
constexpr int kCategoryImage = 1;

// The root of digiKam's own bookkeeping tags (labels, versions, face scans).
constexpr const char* kInternalTagsRoot = "_Digikam_Internal_Tags_";

// How deep groups may nest in a saved search. digiKam's search window makes two or three levels;
// the limit keeps a damaged or hostile query from growing a tree that is walked (and freed)
// recursively.
constexpr size_t kMaxSearchDepth = 64;

// Returns an empty Statement after logging the SQL and SQLite's message, so callers can test it
// like a pointer and skip the table it reads.
Statement prepare(sqlite3* database, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(database, sql, -1, &raw, nullptr) != SQLITE_OK) {
        log::error("digiKam library: {}: {}", sql, sqlite3_errmsg(database));
        return nullptr;
    }
    return Statement(raw);
}

// A NULL column (and any column SQLite cannot render as text) reads as an empty string rather than
// a null pointer.
std::string columnText(sqlite3_stmt* statement, int column) {
    const auto* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : std::string();
}

// Yields none both when the Settings table cannot be prepared and when the keyword has no row;
// only the first matching row is read.
std::optional<std::string> setting(sqlite3* database, const char* keyword) {
    auto statement = prepare(database, "SELECT value FROM Settings WHERE keyword = ?");
    if (!statement) return std::nullopt;
    sqlite3_bind_text(statement.get(), 1, keyword, -1, SQLITE_STATIC);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
    return columnText(statement.get(), 0);
}

// digiKam writes dates as local ISO text without a zone ("2019-06-01T10:00:00", sometimes with
// milliseconds or a space instead of the "T").
double secondsOf(const std::string& text) {
    // Anything shorter than a date reads as 0, the same value returned when GLib cannot parse the
    // text. For example, "2019-06-01 10:00:00" becomes "2019-06-01T10:00:00", and "2019-06-01"
    // becomes "2019-06-01T00:00:00".
    if (text.size() < 10) return 0;
    std::string iso = text;
    if (iso.size() > 10 && iso[10] == ' ') iso[10] = 'T';
    if (iso.size() == 10) iso += "T00:00:00";
    // The text carries no zone, so it is interpreted in the machine's local zone before being
    // turned into Unix seconds.
    GTimeZonePtr local(g_time_zone_new_local());
    GDateTimePtr time(g_date_time_new_from_iso8601(iso.c_str(), local.get()));
    return time ? static_cast<double>(g_date_time_to_unix(time.get())) : 0;
}

std::string percentDecoded(const std::string& text) {
    GCharPtr decoded(g_uri_unescape_string(text.c_str(), nullptr));
    return decoded ? decoded.get() : text;
}

// The mount point of the file system with this UUID, from /dev/disk/by-uuid and the mount table.
std::optional<std::filesystem::path> mountPointOfVolume(const std::string& uuid) {
    std::error_code error;
    // The by-uuid entry is a symlink; canonical resolves it to the real device node so it can be
    // compared with each mount source below.
    const auto device = std::filesystem::canonical(std::filesystem::path("/dev/disk/by-uuid") / uuid, error);
    if (error) return std::nullopt;
    std::ifstream mounts("/proc/self/mounts");
    std::string source;
    std::string target;
    std::string rest;
    // Each mount line is read as source, target and the rest of the line, which is discarded.
    // Sources that are not paths, such as "proc", fail canonical and are passed over.
    while (mounts >> source >> target && std::getline(mounts, rest)) {
        auto real = std::filesystem::canonical(source, error);
        // The mount table escapes spaces and the like as octal.
        if (!error && real == device) return std::filesystem::path(percentDecoded(target));
    }
    return std::nullopt;
}

// Where a collection root lives. digiKam names it by its volume: "volumeid:?path=..." for a
// folder, "volumeid:?uuid=..." for a disk (the path inside it is `specificPath`), and
// "networkshareid:?mountpath=..." for a network share.
std::optional<std::filesystem::path> albumRootPath(const std::string& identifier, const std::string& specificPath) {
    // For example, "volumeid:?path=%2Fhome%2Fpics" splits into the scheme "volumeid:" and the
    // query path=/home/pics; text without a "?" names no known location.
    const auto question = identifier.find('?');
    if (question == std::string::npos) return std::nullopt;
    const std::string scheme = identifier.substr(0, question);
    std::multimap<std::string, std::string> query;
    const std::string parameters = identifier.substr(question + 1);
    // Uses "<=" so that the last part (and an empty parameter string) is still visited once. Parts
    // without "=" are dropped, and repeated keys are all kept in the multimap.
    for (size_t start = 0; start <= parameters.size();) {
        size_t end = parameters.find('&', start);
        if (end == std::string::npos) end = parameters.size();
        const std::string part = parameters.substr(start, end - start);
        const auto equals = part.find('=');
        if (equals != std::string::npos) query.emplace(part.substr(0, equals), percentDecoded(part.substr(equals + 1)));
        start = end + 1;
    }
    // Leading slashes are stripped so that joining does not replace the base. A specificPath of
    // "/" or "" leaves the base unchanged, and "/Photos" gives base/Photos.
    auto inside = [&specificPath](const std::filesystem::path& base) {
        std::string relative = specificPath;
        while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
        return relative.empty() ? base : base / relative;
    };
    if (scheme == "volumeid:") {
        if (auto path = query.find("path"); path != query.end()) return inside(path->second);
        if (auto uuid = query.find("uuid"); uuid != query.end()) {
            if (auto mount = mountPointOfVolume(uuid->second)) return inside(*mount);
        }
        return std::nullopt;
    }
    if (scheme == "networkshareid:") {
        // A share may list several mount paths; the first one that is currently a directory is
        // used, and if none is, the root is unresolved.
        auto [from, to] = query.equal_range("mountpath");
        for (auto it = from; it != to; ++it) {
            std::error_code error;
            if (std::filesystem::is_directory(it->second, error)) return inside(it->second);
        }
    }
    return std::nullopt;
}

// A saved search as digiKam stores it: XML with groups of fields, e.g.
// <search><group><field name="keyword" relation="like">beach</field></group></search>.
struct SearchNode {
    // A group only collects children and joins them with op; a field holds its text in value, or
    // one string per listitem in items.
    bool isGroup = false;
    std::string op;  // "and", "or", "andnot", "ornot"
    std::string fieldOperator;
    std::string name;
    std::string relation;
    std::string value;
    std::vector<std::string> items;
    std::vector<SearchNode> children;
};

struct SearchParse {
    // The nodes from root to the innermost open element. It is empty until a <search> element is
    // seen, so groups and fields outside one are ignored.
    std::vector<SearchNode*> stack;
    SearchNode root;
    bool inItem = false;
    bool tooDeep = false;
};

void searchStart(GMarkupParseContext*, const gchar* element, const gchar** names, const gchar** values, gpointer data,
                 GError** error) {
    auto* parse = static_cast<SearchParse*>(data);
    // An attribute that is absent reads as an empty string, which the matchers treat as "use the
    // default".
    auto attribute = [&](const char* wanted) {
        for (int i = 0; names[i]; ++i) {
            if (std::string_view(names[i]) == wanted) return std::string(values[i]);
        }
        return std::string();
    };
    const std::string_view name(element);
    // A <search> element makes the root a group and restarts the stack, which is the only way
    // stack becomes non-empty. parseSearch requires this flag.
    if (name == "search") {
        parse->root.isGroup = true;
        parse->stack = {&parse->root};
    } else if ((name == "group" || name == "field") && !parse->stack.empty()) {
        // The stack includes the root, so a node is added only while at most 64 elements are open.
        // Raising the error makes g_markup_parse_context_parse fail and parseSearch return none.
        if (parse->stack.size() > kMaxSearchDepth) {
            parse->tooDeep = true;
            g_set_error_literal(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, "groups nested too deeply");
            return;
        }
        SearchNode node;
        node.isGroup = name == "group";
        node.op = attribute("operator");
        node.fieldOperator = attribute("fieldoperator");
        node.name = attribute("name");
        node.relation = attribute("relation");
        // The pointer pushed next stays valid because a children vector only grows while its owner
        // is on top of the stack. By then that owner's earlier children are all closed and no
        // longer on the stack.
        parse->stack.back()->children.push_back(std::move(node));
        parse->stack.push_back(&parse->stack.back()->children.back());
    } else if (name == "listitem" && !parse->stack.empty()) {
        parse->inItem = true;
        parse->stack.back()->items.emplace_back();
    }
}

void searchEnd(GMarkupParseContext*, const gchar* element, gpointer data, GError**) {
    auto* parse = static_cast<SearchParse*>(data);
    const std::string_view name(element);
    // The root is never popped (size > 1), so unbalanced closing tags cannot empty the stack
    // mid-parse.
    if (name == "listitem") {
        parse->inItem = false;
    } else if ((name == "group" || name == "field") && parse->stack.size() > 1) {
        parse->stack.pop_back();
    }
}

void searchText(GMarkupParseContext*, const gchar* text, gsize length, gpointer data, GError**) {
    auto* parse = static_cast<SearchParse*>(data);
    // Text directly inside a group, such as whitespace between elements, is dropped. Field text
    // goes to the open listitem when there is one, else to the field's value.
    if (parse->stack.empty() || parse->stack.back()->isGroup) return;
    auto& node = *parse->stack.back();
    (parse->inItem ? node.items.back() : node.value).append(text, length);
}

// None for a query this reader cannot follow; the search then lists nothing.
std::optional<SearchNode> parseSearch(const std::string& name, const std::string& xml) {
    // Only start, end and text callbacks are set; passthrough and error callbacks are null.
    static const GMarkupParser parser{&searchStart, &searchEnd, &searchText, nullptr, nullptr};
    SearchParse parse;
    using Context = CPtr<GMarkupParseContext, g_markup_parse_context_free>;
    Context context(g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, &parse, nullptr));
    // Any markup error, an unfinished document, or XML without a <search> element yields none.
    // tooDeep only decides whether the reason is logged.
    if (!g_markup_parse_context_parse(context.get(), xml.data(), static_cast<gssize>(xml.size()), nullptr) ||
        !g_markup_parse_context_end_parse(context.get(), nullptr) || !parse.root.isGroup) {
        if (parse.tooDeep) {
            log::warning("digiKam saved search \"{}\" nests its groups deeper than {} levels; it lists nothing", name,
                         kMaxSearchDepth);
        }
        return std::nullopt;
    }
    return std::move(parse.root);
}

struct PictureFacts {
    std::string fileName;
    std::string albumPath;
    int64_t albumId = 0;
    std::set<int64_t> tags;  // with their ancestors
    std::vector<std::string> tagNames;
};

bool compareNumber(const std::string& relation, double have, const SearchNode& field) {
    // Text that is not a number reads as 0, because strtod's end pointer is ignored.
    auto number = [](const std::string& text) { return std::strtod(text.c_str(), nullptr); };
    const double want = number(field.value);
    if (relation == "equal") return have == want;
    if (relation == "unequal") return have != want;
    if (relation == "lessthan") return have < want;
    if (relation == "greaterthan") return have > want;
    if (relation == "lessthanequal") return have <= want;
    if (relation == "greaterthanequal") return have >= want;
    // An interval needs exactly two list items. With items "2" and "4", a rating of 4 matches
    // "interval" (closed) but not "intervalopen". Any other relation or item count yields false,
    // not none.
    if ((relation == "interval" || relation == "intervalopen") && field.items.size() == 2) {
        const double low = number(field.items[0]);
        const double high = number(field.items[1]);
        return relation == "interval" ? have >= low && have <= high : have > low && have < high;
    }
    return false;
}

// Whether a picture matches one field; none for a field this reader does not know, so that a
// search it cannot follow lists nothing rather than something guessed.
std::optional<bool> fieldMatches(const SearchNode& field, const CataloguePicture& picture, const PictureFacts& facts) {
    const std::string& relation = field.relation;
    // Text is compared after catalogue::folded on both sides. "equal" and "unequal" need
    // whole-string equality, every other relation a substring, and "notlike" and "unequal" invert
    // the result over all candidates.
    auto textMatches = [&](const std::vector<std::string>& candidates) {
        const std::string wanted = catalogue::folded(field.value);
        const bool any = std::any_of(candidates.begin(), candidates.end(), [&](const std::string& candidate) {
            const std::string text = catalogue::folded(candidate);
            return relation == "equal" || relation == "unequal" ? text == wanted
                                                                : text.find(wanted) != std::string::npos;
        });
        return relation == "notlike" || relation == "unequal" ? !any : any;
    };
    // Ids come from the list items when there are any, otherwise from the field's own text;
    // unparsable ids read as 0.
    auto ids = [&field] {
        std::vector<int64_t> list;
        if (field.items.empty()) {
            list.push_back(std::strtoll(field.value.c_str(), nullptr, 10));
        } else {
            for (const auto& item : field.items) list.push_back(std::strtoll(item.c_str(), nullptr, 10));
        }
        return list;
    };
    // A keyword matches a tag name, the file name or the album's relative path, so "beach" finds
    // "/2019/beach/IMG_1.jpg" even without a tag.
    if (field.name == "keyword") {
        std::vector<std::string> candidates = facts.tagNames;
        candidates.push_back(facts.fileName);
        candidates.push_back(facts.albumPath);
        return textMatches(candidates);
    }
    if (field.name == "filename") return textMatches({facts.fileName});
    if (field.name == "rating") return compareNumber(relation, picture.rating, field);
    // facts.tags holds every ancestor of each tag, so an id matches pictures tagged anywhere below
    // it. With "allof", an empty id list matches every picture.
    if (field.name == "tagid" || field.name == "albumid") {
        const auto wanted = ids();
        auto has = [&](int64_t id) {
            if (field.name == "albumid") return facts.albumId == id;
            return facts.tags.count(id) > 0;
        };
        if (relation == "allof") return std::all_of(wanted.begin(), wanted.end(), has);
        const bool any = std::any_of(wanted.begin(), wanted.end(), has);
        return relation == "unequal" || relation == "notintree" ? !any : any;
    }
    return std::nullopt;
}

std::optional<bool> nodeMatches(const SearchNode& node, const CataloguePicture& picture, const PictureFacts& facts) {
    // A field that this reader does not know makes the whole group, and so the whole search, none.
    if (!node.isGroup) return fieldMatches(node, picture, facts);
    // Children are folded strictly left to right with no precedence. The first child's value
    // starts the result regardless of its "or" or "and", though "andnot" and "ornot" still negate
    // it.
    std::optional<bool> result;
    for (const auto& child : node.children) {
        auto matched = nodeMatches(child, picture, facts);
        if (!matched) return std::nullopt;
        // Fields are joined with "and" unless the group or the field says otherwise; groups with "or".
        std::string op = child.op;
        if (op.empty()) op = child.isGroup ? "or" : (node.fieldOperator.empty() ? "and" : node.fieldOperator);
        // For example, children A true and B false with "ornot" give true, then !false equals
        // true, and "or" keeps the result true.
        const bool value = op == "andnot" || op == "ornot" ? !*matched : *matched;
        if (!result) {
            result = value;
        } else if (op == "or" || op == "ornot") {
            result = *result || value;
        } else {
            result = *result && value;
        }
    }
    // A group with no children matches nothing.
    return result.value_or(false);
}

// The library's core schema version, when this reader knows it.
Result<int, PhotoCatalogueReadError> knownSchema(sqlite3* database, const std::filesystem::path& source) {
    const auto version = setting(database, "DBVersion");
    if (!version) {
        log::error("digiKam library {} has no schema version; not listed", source.string());
        return fail(PhotoCatalogueReadError::unknownSchema);
    }
    // atoi reads text that is not a number as 0, and 0 is then checked against the known range
    // like any other version.
    const int schemaVersion = std::atoi(version->c_str());
    if (schemaVersion < kOldestDigikamSchema || schemaVersion > kNewestDigikamSchema) {
        log::error("digiKam library {} has schema {}, known are {} to {}; not listed", source.string(), schemaVersion,
                   kOldestDigikamSchema, kNewestDigikamSchema);
        return fail(PhotoCatalogueReadError::unknownSchema);
    }
    return schemaVersion;
}

struct AlbumRow {
    int64_t root = 0;
    std::string relativePath;
    uint32_t album = 0;
};

// The physical albums: each collection root and the folders below it, as digiKam knows them.
struct Folders {
    std::map<int64_t, std::filesystem::path> rootPaths;
    std::map<int64_t, uint32_t> rootAlbums;
    std::unordered_map<int64_t, AlbumRow> albums;
};

// The collection roots, then their folders, each inside the nearest folder above it.
Folders readFolders(sqlite3* database, const std::string& key, PhotoCatalogue& catalogue) {
    Folders folders;
    auto& rootPaths = folders.rootPaths;
    auto& rootAlbums = folders.rootAlbums;
    auto& albums = folders.albums;
    // A root whose location cannot be resolved, or whose disk is not mounted, is skipped, and so
    // are its folders and pictures in later steps.
    if (auto statement = prepare(database, "SELECT id, label, identifier, specificPath FROM AlbumRoots")) {
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            const int64_t id = sqlite3_column_int64(statement.get(), 0);
            auto path = albumRootPath(columnText(statement.get(), 2), columnText(statement.get(), 3));
            if (!path) continue;
            std::string label = columnText(statement.get(), 1);
            // An unlabelled root is titled by its last path component; the album key is
            // "<key>-r<root id>".
            if (label.empty()) label = path->filename().string();
            rootPaths[id] = *path;
            rootAlbums[id] = catalogue::addAlbum(catalogue, AlbumKind::folder, key + "-r" + std::to_string(id), label);
        }
    }
    std::map<std::pair<int64_t, std::string>, uint32_t> albumByPath;
    // Rows whose root was skipped above are left out, and trailing slashes are trimmed (keeping a
    // lone "/") so "/2019/June/" and "/2019/June" name the same folder.
    if (auto statement = prepare(database, "SELECT id, albumRoot, relativePath FROM Albums ORDER BY relativePath")) {
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            const int64_t id = sqlite3_column_int64(statement.get(), 0);
            const int64_t root = sqlite3_column_int64(statement.get(), 1);
            auto rootAlbum = rootAlbums.find(root);
            if (rootAlbum == rootAlbums.end()) continue;
            std::string relative = columnText(statement.get(), 2);
            while (relative.size() > 1 && relative.back() == '/') relative.pop_back();
            uint32_t album = rootAlbum->second;
            // The album "/" is the collection root itself.
            if (relative != "/" && !relative.empty()) {
                // The title is the last path component, for example "June" for "/2019/June".
                const std::string title = relative.substr(relative.rfind('/') + 1);
                album = catalogue::addAlbum(catalogue, AlbumKind::folder, key + "-a" + std::to_string(id), title);
            }
            albums[id] = AlbumRow{root, relative, album};
            albumByPath[{root, relative}] = album;
        }
    }
    // Folders are linked after all rows are read, so a parent is found even when the query
    // returned it after its child. The resulting child order is arbitrary until addRoots sorts it.
    for (const auto& [id, row] : albums) {
        if (row.album == rootAlbums[row.root]) continue;
        // The parent is the nearest folder above that digiKam knows, else the collection root.
        uint32_t parent = rootAlbums[row.root];
        std::string path = row.relativePath;
        // For "/2019/June/Beach", the walk tries "/2019/June" and then "/2019". It stops at the
        // first one present in the table, and stops at the collection root once only a leading
        // slash is left.
        while (true) {
            const auto slash = path.rfind('/');
            if (slash == std::string::npos || slash == 0) break;
            path.resize(slash);
            if (auto found = albumByPath.find({row.root, path}); found != albumByPath.end()) {
                parent = found->second;
                break;
            }
        }
        // Collection root albums are never added as children here; readCatalogue offers them as
        // top-level candidates instead.
        catalogue.albums[parent].albums.push_back(row.album);
    }
    return folders;
}

struct TagRow {
    int64_t parent = 0;
    std::string name;
    uint32_t album = 0;
};

// The tag tree under the invisible root 0, without digiKam's internal tags.
struct Tags {
    std::map<int64_t, TagRow> rows;
    std::set<int64_t> visible;
    std::vector<uint32_t> topAlbums;

    // The tag and the tags above it.
    std::vector<int64_t> ancestors(int64_t id) const {
        std::vector<int64_t> chain;
        // The chain starts with the tag itself, ends at an id of 0 or below or at an unknown
        // parent, and is capped at 256 steps so a parent loop cannot run forever.
        for (int depth = 0; id > 0 && depth < 256; ++depth) {
            auto found = rows.find(id);
            if (found == rows.end()) break;
            chain.push_back(id);
            id = found->second.parent;
        }
        return chain;
    }
};

// A tag is internal when digiKam's internal root is above it. Each chain is walked up once,
// without a depth limit: every tag on the walk takes the answer of where it ended, so a tree
// however deep costs one step per tag. A chain that loops back on itself is not internal.
std::set<int64_t> visibleTagIds(const std::map<int64_t, TagRow>& tags) {
    // "walking" marks tags on the current walk. Meeting one again means the chain loops, and that
    // case falls through to visible.
    enum class TagPlace { walking, internal, visible };
    std::unordered_map<int64_t, TagPlace> places;
    places.reserve(tags.size());
    std::vector<int64_t> walk;
    for (const auto& [id, tag] : tags) {
        walk.clear();
        TagPlace place = TagPlace::visible;
        // For example, with 5→3→1 and 1 being the internal root (parent 0), the walk from 5 marks
        // 5, 3 and 1 as internal. A later tag 7 whose parent is 3 stops at 3 and is internal
        // without walking further.
        for (int64_t at = id;;) {
            if (auto known = places.find(at); known != places.end()) {
                place = known->second == TagPlace::internal ? TagPlace::internal : TagPlace::visible;
                break;
            }
            auto found = tags.find(at);
            if (at <= 0 || found == tags.end()) break;
            places[at] = TagPlace::walking;
            walk.push_back(at);
            // Only a tag named like the internal root and sitting directly under 0 counts; a
            // same-named tag deeper down is an ordinary tag.
            if (found->second.parent == 0 && found->second.name == kInternalTagsRoot) {
                place = TagPlace::internal;
                break;
            }
            at = found->second.parent;
        }
        // The internal root itself is recorded as internal, so it never becomes an album.
        for (auto walked : walk) places[walked] = place;
        // A row with an id no parent can have (0 or below) is still a tag at the top.
        if (walk.empty() && !places.count(id)) places[id] = place;
    }
    std::set<int64_t> visibleTags;
    for (const auto& [id, place] : places) {
        if (place == TagPlace::visible) visibleTags.insert(id);
    }
    return visibleTags;
}

Tags readTags(sqlite3* database, const std::string& key, PhotoCatalogue& catalogue) {
    Tags result;
    auto& tags = result.rows;
    // Rows are keyed by id, so a duplicate id keeps the last row read. Each album index starts at
    // 0 until its album is created below.
    if (auto statement = prepare(database, "SELECT id, pid, name FROM Tags")) {
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            tags[sqlite3_column_int64(statement.get(), 0)] =
                TagRow{sqlite3_column_int64(statement.get(), 1), columnText(statement.get(), 2), 0};
        }
    }
    result.visible = visibleTagIds(tags);
    const auto& visibleTags = result.visible;
    // Every visible tag gets its album before any linking, so the parent's album index is set when
    // a child is attached in the next loop.
    for (auto& [id, tag] : tags) {
        if (!visibleTags.count(id)) continue;
        tag.album = catalogue::addAlbum(catalogue, AlbumKind::tag, key + "-t" + std::to_string(id), tag.name);
    }
    // A tag whose parent is missing or hidden becomes a top-level tag album.
    for (const auto& [id, tag] : tags) {
        if (!visibleTags.count(id)) continue;
        auto parent = tags.find(tag.parent);
        if (parent != tags.end() && visibleTags.count(tag.parent)) {
            catalogue.albums[parent->second.album].albums.push_back(tag.album);
        } else {
            result.topAlbums.push_back(tag.album);
        }
    }
    return result;
}

// The pictures whose files exist, each in its folder's album, with what saved searches match.
struct Pictures {
    std::unordered_map<int64_t, uint32_t> byRow;
    std::vector<PictureFacts> facts;
};

Result<Pictures, PhotoCatalogueReadError> readPictures(sqlite3* database, const std::string& key,
                                                       const Folders& folders, PhotoCatalogue& catalogue) {
    Pictures result;
    auto& pictureByRow = result.byRow;
    auto& facts = result.facts;
    const auto& albums = folders.albums;
    auto statement = prepare(database,
                             "SELECT Images.id, Images.album, Images.name, Images.modificationDate, "
                             "ImageInformation.creationDate, ImageInformation.width, ImageInformation.height, "
                             "ImageInformation.orientation, ImageInformation.rating FROM Images LEFT JOIN "
                             "ImageInformation ON ImageInformation.imageid = Images.id WHERE Images.album IS NOT "
                             "NULL AND Images.status = ? AND Images.category = ?");
    // Unlike the other tables, a failed picture query fails the whole read, because without it the
    // catalogue would be empty.
    if (!statement) return fail(PhotoCatalogueReadError::unknownSchema);
    sqlite3_bind_int(statement.get(), 1, kStatusVisible);
    sqlite3_bind_int(statement.get(), 2, kCategoryImage);
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        sqlite3_stmt* row = statement.get();
        auto album = albums.find(sqlite3_column_int64(row, 1));
        if (album == albums.end()) continue;
        const std::string name = columnText(row, 2);
        // A name is a file inside its folder, never a path.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
        // Every album row's root was also entered into rootPaths by readFolders, so at() finds it.
        std::filesystem::path folder = folders.rootPaths.at(album->second.root);
        std::string relative = album->second.relativePath;
        while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
        if (!relative.empty()) folder /= relative;
        CataloguePicture picture;
        picture.rowId = sqlite3_column_int64(row, 0);
        picture.original = folder / name;
        picture.file = picture.original;
        std::error_code error;
        // A picture whose file is gone (deleted, on an unplugged disk) is left out.
        if (!std::filesystem::is_regular_file(picture.file, error)) continue;
        picture.modified = secondsOf(columnText(row, 3));
        const double created = secondsOf(columnText(row, 4));
        // When the creation date is missing or unparsable, and so reads as 0, the picture is dated
        // by its file modification date.
        picture.date = created != 0 ? created : picture.modified;
        picture.width = sqlite3_column_int(row, 5);
        picture.height = sqlite3_column_int(row, 6);
        picture.orientation = sqlite3_column_int(row, 7);
        // Values outside the EXIF orientation range 1 to 8, including a missing row read as 0,
        // become 1 (upright).
        if (picture.orientation < 1 || picture.orientation > 8) picture.orientation = 1;
        picture.rating = sqlite3_column_int(row, 8);
        // The folder's album row id serves as the event, so pictures of one folder share an
        // eventId.
        picture.eventId = album->first;
        picture.localIdentifier = key + "-p" + std::to_string(picture.rowId);
        // The catalogue starts empty, so this index is also the position of the PictureFacts
        // pushed below. addPictureTags and addSavedSearches rely on facts[i] belonging to
        // pictures[i].
        const auto index = static_cast<uint32_t>(catalogue.pictures.size());
        pictureByRow[picture.rowId] = index;
        catalogue.pictureIndex[picture.localIdentifier] = index;
        catalogue.albums[album->second.album].pictures.push_back(index);
        facts.push_back(PictureFacts{name, album->second.relativePath, album->first, {}, {}});
        catalogue.pictures.push_back(std::move(picture));
    }
    return result;
}

// Each picture into the albums of its visible tags.
void addPictureTags(sqlite3* database, const Tags& tags, Pictures& pictures, PhotoCatalogue& catalogue) {
    const auto& visibleTags = tags.visible;
    auto& pictureByRow = pictures.byRow;
    // Rows for pictures left out above or for hidden tags are ignored. A repeated image and tag
    // pair is added again.
    if (auto statement = prepare(database, "SELECT imageid, tagid FROM ImageTags")) {
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            auto picture = pictureByRow.find(sqlite3_column_int64(statement.get(), 0));
            const int64_t tag = sqlite3_column_int64(statement.get(), 1);
            if (picture == pictureByRow.end() || !visibleTags.count(tag)) continue;
            catalogue.albums[tags.rows.at(tag).album].pictures.push_back(picture->second);
            auto& known = pictures.facts[picture->second];
            known.tagNames.push_back(tags.rows.at(tag).name);
            // Storing the tag and all its ancestors lets a tagid search on a parent tag match
            // pictures tagged with its children.
            for (auto above : tags.ancestors(tag)) known.tags.insert(above);
        }
    }
}

// Saved searches as smart albums; digiKam's own (their names start with "_") are not the user's.
std::vector<uint32_t> addSavedSearches(sqlite3* database, const std::string& key,
                                       const std::vector<PictureFacts>& facts, PhotoCatalogue& catalogue) {
    std::vector<uint32_t> smartAlbums;
    if (auto statement = prepare(database, "SELECT id, name, query FROM Searches")) {
        while (sqlite3_step(statement.get()) == SQLITE_ROW) {
            const std::string name = columnText(statement.get(), 1);
            // The name is checked before parsing, so digiKam's own searches never become albums.
            if (name.empty() || name[0] == '_') continue;
            auto search = parseSearch(name, columnText(statement.get(), 2));
            // The album is created even for a search that could not be parsed. It stays empty and
            // is then dropped by addRoots if hasContent rejects it.
            const uint32_t album =
                catalogue::addAlbum(catalogue, AlbumKind::smartAlbum,
                                    key + "-s" + std::to_string(sqlite3_column_int64(statement.get(), 0)), name);
            // Every picture is tested against the search; a result of none (an unknown field)
            // counts as no match.
            for (uint32_t i = 0; search && i < catalogue.pictures.size(); ++i) {
                if (nodeMatches(*search, catalogue.pictures[i], facts[i]).value_or(false)) {
                    catalogue.albums[album].pictures.push_back(i);
                }
            }
            smartAlbums.push_back(album);
        }
    }
    return smartAlbums;
}

// Every album's pictures by date and children by title; the top-level albums that list anything:
// the saved searches, then the tags and collection roots, each in title order.
void addRoots(PhotoCatalogue& catalogue, std::vector<uint32_t> smartAlbums, std::vector<uint32_t> topFolders) {
    // Sorting here puts every child list in title order and every picture list in date order,
    // which also removes the arbitrary order left by readFolders.
    for (auto& album : catalogue.albums) {
        catalogue::sortAlbums(catalogue, album.albums);
        catalogue::sortPictures(catalogue, album.pictures);
    }
    catalogue::sortAlbums(catalogue, smartAlbums);
    catalogue::sortAlbums(catalogue, topFolders);
    // Smart albums are placed before the tag and folder albums; tag and root albums are sorted
    // together into one title order.
    for (auto album : smartAlbums) {
        if (catalogue::hasContent(catalogue, album)) catalogue.roots.push_back(album);
    }
    for (auto album : topFolders) {
        if (catalogue::hasContent(catalogue, album)) catalogue.roots.push_back(album);
    }
}

Result<std::shared_ptr<const PhotoCatalogue>, PhotoCatalogueReadError> readCatalogue(
    sqlite3* database, const std::string& fallbackKey, const std::filesystem::path& source) {
    // A fresh catalogue is needed because readPictures assumes picture indices start at 0.
    auto catalogue = std::make_shared<PhotoCatalogue>();
    catalogue->schemaVersion = PP_TRY(knownSchema(database, source));
    const std::string key = setting(database, "databaseUUID").value_or(fallbackKey);
    // The steps run in this order because pictures need the folder rows, tag filing needs the
    // pictures, and saved searches need each picture's tag names and ids already in facts.
    const auto folders = readFolders(database, key, *catalogue);
    const auto tags = readTags(database, key, *catalogue);
    auto pictures = PP_TRY(readPictures(database, key, folders, *catalogue));
    addPictureTags(database, tags, pictures, *catalogue);
    auto smartAlbums = addSavedSearches(database, key, pictures.facts, *catalogue);

    // Top-level candidates are the tags without a visible parent plus every collection root album.
    auto topFolders = tags.topAlbums;
    for (const auto& [id, album] : folders.rootAlbums) topFolders.push_back(album);
    addRoots(*catalogue, std::move(smartAlbums), std::move(topFolders));
    return std::shared_ptr<const PhotoCatalogue>(std::move(catalogue));
}

// KConfig values escape a few characters with a backslash.
std::string unescapedConfigValue(const std::string& value) {
    std::string text;
    // For example, "My\sPictures" becomes "My Pictures". "\\" yields one backslash, any other
    // escaped character stands for itself, and a trailing lone backslash is kept.
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        const char next = value[++i];
        text += next == 's' ? ' ' : next == 't' ? '\t' : next == 'n' ? '\n' : next;
    }
    return text;
}

}  // namespace

std::vector<std::filesystem::path> digikamConfigCandidates(const std::filesystem::path& configHome,
                                                           const std::filesystem::path& home) {
    // Two places are tried: the usual config folder and the per-application config folder under
    // ~/.var/app for org.kde.digikam.
    return {configHome / "digikamrc", home / ".var" / "app" / "org.kde.digikam" / "config" / "digikamrc"};
}

std::optional<std::filesystem::path> digikamDatabaseFromConfig(const std::filesystem::path& digikamrc) {
    std::ifstream in(digikamrc);
    if (!in) return std::nullopt;
    std::map<std::string, std::string> values;
    bool inGroup = false;
    // A trailing carriage return is dropped so files with Windows line endings still parse.
    // Comment lines and lines without "=" are skipped.
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Only keys under the "[Database Settings]" header are kept; any other header ends
            // that group, and a repeated key keeps its last value.
            inGroup = line == "[Database Settings]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inGroup || equals == std::string::npos) continue;
        std::string name = line.substr(0, equals);
        std::string value = unescapedConfigValue(line.substr(equals + 1));
        // "Key[$e]" asks for $HOME to be expanded.
        if (const auto flags = name.find("[$"); flags != std::string::npos) {
            // Any "e" after "[$" counts as the expand flag. For example, "Database
            // Name[$e]=$HOME/Pictures" is stored under "Database Name" as the home folder followed
            // by "/Pictures".
            if (name.find('e', flags) != std::string::npos && startsWith(value, "$HOME")) {
                value = std::string(g_get_home_dir()) + value.substr(5);
            }
            name.resize(flags);
        }
        values[name] = value;
    }
    // A missing type is taken as SQLite.
    const std::string type = values.count("Database Type") ? values["Database Type"] : "QSQLITE";
    if (type != "QSQLITE") {
        log::warning("digiKam library in {} is a {} server; only SQLite libraries are read, skipped",
                     digikamrc.string(), type);
        return std::nullopt;
    }
    auto name = values.find("Database Name");
    if (name == values.end() || name->second.empty()) return std::nullopt;
    // For "/home/u/Pictures/", the file name is empty, so the path becomes
    // "/home/u/Pictures/digikam4.db"; lexically_normal then collapses "." and ".." parts.
    std::filesystem::path path = name->second;
    // The setting names the folder holding the database; some versions name the file itself.
    if (path.filename() != "digikam4.db") path /= "digikam4.db";
    return path.lexically_normal();
}

DigikamLibrary::DigikamLibrary(std::filesystem::path database, std::filesystem::path scratchDirectory)
    : m_database(std::move(database)), m_scratch(std::move(scratchDirectory)) {
    // The key is derived from the database path. readCatalogue uses it as the fallback key, and it
    // names the scratch copy.
    m_libraryKey = catalogue::pathKey(m_database);
}

Result<std::shared_ptr<const PhotoCatalogue>, PhotoCatalogueReadError> DigikamLibrary::read() const {
    // A library whose file is gone reports missing before any copy is attempted.
    if (!exists()) return fail(PhotoCatalogueReadError::missing);
    // The copy goes to "digikam-<key>.db" in the scratch folder, and the catalogue is read from
    // that copy rather than from m_database. A failed copy is returned as is.
    const auto copy = PP_TRY(
        intactCatalogueCopy(m_database, m_scratch / ("digikam-" + m_libraryKey + ".db"), nullptr, m_lastAttempts));
    auto result = readCatalogueCopy(
        copy, [this](sqlite3* database) { return readCatalogue(database, m_libraryKey, m_database); });
    return result;
}

}  // namespace pp
