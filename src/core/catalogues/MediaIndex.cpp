/*
 * Reads the Tracker 3 file miner's picture index over the session bus and turns its SPARQL rows
 * into IndexedFolder and IndexedPicture values. `connect` makes the bus and SPARQL connection
 * once, under the mutex, and stores them as a shared `Connected`. Each read takes a copy of that
 * pointer through `connection()` and then queries without the lock, so reads on several threads do
 * not wait on each other. Until connected, and for any URL that `iriOf` rejects, reads answer
 * empty or zero instead of an error. Folder and file URLs enter the query text only through
 * `iriOf` and `withIri`, while paging numbers are bound to the statement; `watch` adds a
 * TrackerNotifier whose events call one stored handler.
 */
#include "core/catalogues/MediaIndex.h"

#include "base/GObjectPtr.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Try.h"

#include <gio/gio.h>
#include <libtracker-sparql/tracker-sparql.h>

namespace pp {
namespace {

using CursorPtr = GObjectPtr<TrackerSparqlCursor>;
using StatementPtr = GObjectPtr<TrackerSparqlStatement>;
using DateTimePtr = CPtr<GDateTime, g_date_time_unref>;

// How long NameHasOwner may wait for the bus daemon before `connect` gives up and reports the
// index unavailable.
constexpr int kNameQueryTimeoutMs = 2000;
// The object path whose signals the notifier subscribes to under the miner's bus name.
constexpr const char* kEndpointPath = "/org/freedesktop/Tracker3/Endpoint";

// Pictures are described in the miner's "Pictures" graph, their files in its "FileSystem" graph;
// naming the graphs keeps a picture from being matched once per graph. A picture's folder is the
// container of its file, stored at the folder's URL. Files are resources named by their URL, and a
// folder or file is named in a query by that IRI (see `iriOf`): matching the URL as a text through
// the container misses on this Tracker.
constexpr const char* kFoldersQuery =
    "SELECT ?folder (COUNT(?image) AS ?count) WHERE {"
    " GRAPH tracker:Pictures { ?image a nfo:Image ; nie:isStoredAs ?file }"
    " GRAPH tracker:FileSystem { ?file nfo:belongsToContainer ?container . ?container nie:isStoredAs ?folder } }"
    " GROUP BY ?folder ORDER BY ?folder";

// "{folder}" is replaced by the folder's IRI.
constexpr const char* kCountQuery =
    "SELECT (COUNT(?image) AS ?count) WHERE {"
    " GRAPH tracker:FileSystem { ?file nfo:belongsToContainer ?container . ?container nie:isStoredAs {folder} }"
    " GRAPH tracker:Pictures { ?image a nfo:Image ; nie:isStoredAs ?file } }";

// Columns: url, size, modified, created.
constexpr const char* kPicturesQuery =
    "SELECT ?url ?size ?modified ?created WHERE {"
    " GRAPH tracker:FileSystem { ?file nfo:belongsToContainer ?container . ?container nie:isStoredAs {folder} ."
    " ?file nie:url ?url ; nfo:fileSize ?size ; nfo:fileLastModified ?modified }"
    " GRAPH tracker:Pictures { ?image a nfo:Image ; nie:isStoredAs ?file ."
    " OPTIONAL { ?image nie:contentCreated ?created } } }"
    " ORDER BY ?url LIMIT ~limit OFFSET ~offset";

// "{file}" is replaced by the file's IRI. Columns: size, modified, created, folder.
constexpr const char* kPictureQuery =
    "SELECT ?size ?modified ?created ?folder WHERE {"
    " GRAPH tracker:FileSystem { {file} nfo:fileSize ?size ; nfo:fileLastModified ?modified ;"
    " nfo:belongsToContainer ?container . ?container nie:isStoredAs ?folder }"
    " GRAPH tracker:Pictures { ?image a nfo:Image ; nie:isStoredAs {file} ."
    " OPTIONAL { ?image nie:contentCreated ?created } } }"
    " LIMIT 1";

// The IRI of a local file URL for a query ("<file:///…>"), or none when the text is not the
// canonical URL of an absolute local path. The URL comes from identifiers the page hands back, so
// it is rebuilt from its path (every character that is not allowed in an IRI percent-encoded) and
// must come out the same.
std::optional<std::string> iriOf(const std::string& url) {
    // Three checks in turn: the URL must decode to a local path, that path must be absolute, and
    // GLib's encoding of it must reproduce the text byte for byte. A URL written with other
    // escapes, such as an encoded plain letter, is therefore refused rather than normalised.
    auto path = pathOfFileUrl(url);
    if (!path || !path->is_absolute()) return std::nullopt;
    GCharPtr canonical(g_filename_to_uri(path->c_str(), nullptr, nullptr));
    if (!canonical || url != canonical.get()) return std::nullopt;
    // Percent-encoding leaves nothing that could end the IRI; checked all the same.
    const std::string iri = canonical.get();
    if (iri.find_first_of("<>\"{}|^`\\ \n\r\t") != std::string::npos) return std::nullopt;
    // The angle brackets make the text an IRI reference in SPARQL.
    return "<" + iri + ">";
}

std::string withIri(std::string query, const std::string& placeholder, const std::string& iri) {
    // Replaces every occurrence. The next search starts after the inserted text, so an inserted
    // value that itself contains the placeholder is not replaced again and the loop ends.
    // `picturesQuery` also uses this for the numeric ~limit and ~offset.
    for (size_t at = query.find(placeholder); at != std::string::npos; at = query.find(placeholder, at + iri.size())) {
        query.replace(at, placeholder.size(), iri);
    }
    return query;
}

// Wraps a GError's message as a system ImageError, with a fixed text when no GError was set.
ImageError indexError(const char* what, const GError* error) {
    return ImageError::system(std::string("Media index ") + what + ": " + (error ? error->message : "unknown error"));
}

// An unbound or NULL column reads as an empty string.
std::string stringAt(TrackerSparqlCursor* cursor, int column) {
    const char* text = tracker_sparql_cursor_get_string(cursor, column, nullptr);
    return text ? text : "";
}

// Unbound columns, such as the OPTIONAL creation time, give none. Whole seconds and microseconds
// are combined: 1000 s and 250000 µs give 1000.25.
std::optional<double> secondsAt(TrackerSparqlCursor* cursor, int column) {
    if (!tracker_sparql_cursor_is_bound(cursor, column)) return std::nullopt;
    DateTimePtr time(tracker_sparql_cursor_get_datetime(cursor, column));
    if (!time) return std::nullopt;
    return static_cast<double>(g_date_time_to_unix(time.get())) +
           static_cast<double>(g_date_time_get_microsecond(time.get())) / 1e6;
}

// Reads picture rows: the pictures of one folder (`url` none, the URL in the first column) or the
// one picture at `url` (the folder in the last column). Rows whose URL is not a local file are
// left out.
Result<std::vector<IndexedPicture>, ImageError> pictureRows(TrackerSparqlCursor* cursor,
                                                            const std::optional<std::string>& url,
                                                            const std::string& folderUrl) {
    std::vector<IndexedPicture> pictures;
    GError* raw = nullptr;
    // The column layout differs by query. The folder listing puts the URL at 0, so its numbers
    // start at 1; the single-picture query starts at 0 and ends with the folder at 3. Size sits at
    // `first`, modified at `first + 1`, created at `first + 2`.
    const int first = url ? 0 : 1;
    while (tracker_sparql_cursor_next(cursor, nullptr, &raw)) {
        IndexedPicture picture;
        picture.url = url ? *url : stringAt(cursor, 0);
        auto file = pathOfFileUrl(picture.url);
        if (!file) continue;
        picture.file = std::move(*file);
        picture.fileSize = tracker_sparql_cursor_get_integer(cursor, first);
        // A missing modified time becomes 0 rather than dropping the row.
        picture.modified = secondsAt(cursor, first + 1).value_or(0.0);
        picture.created = secondsAt(cursor, first + 2);
        picture.folderUrl = url ? stringAt(cursor, first + 3) : folderUrl;
        pictures.push_back(std::move(picture));
    }
    // `raw` is set only when `next` stopped on an error; the rows read so far are then discarded.
    GErrorPtr error(raw);
    if (error) return fail(indexError("read failed", error.get()));
    return pictures;
}

}  // namespace

// Held const behind a shared_ptr, so a read keeps the connection alive for as long as it runs.
struct MediaIndex::Connected {
    GObjectPtr<GDBusConnection> bus;
    GObjectPtr<TrackerSparqlConnection> sparql;
};

// Deleted copies keep the Watch at one address, which is handed to the signal as user data.
struct MediaIndex::Watch {
    Watch() = default;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    // Disconnects the handler before unsubscribing, so `events` cannot reach a destroyed Watch; a
    // zero id means that step never happened.
    ~Watch() {
        if (notifier && signal) g_signal_handler_disconnect(notifier.get(), signal);
        if (notifier && subscription) tracker_notifier_signal_unsubscribe(notifier.get(), subscription);
    }
    // The GSignal trampoline: ignores the event details and calls the stored handler, if any.
    static void events(TrackerNotifier*, const char*, const char*, GPtrArray*, gpointer self) {
        auto* watch = static_cast<Watch*>(self);
        if (watch->changed) watch->changed();
    }

    GObjectPtr<TrackerNotifier> notifier;
    guint subscription = 0;
    gulong signal = 0;
    std::function<void()> changed;
};

std::optional<std::filesystem::path> pathOfFileUrl(const std::string& url) {
    // GLib returns null for text that is not a valid file URL, such as another scheme.
    GCharPtr path(g_filename_from_uri(url.c_str(), nullptr, nullptr));
    if (!path) return std::nullopt;
    return std::filesystem::path(path.get());
}

MediaIndex::MediaIndex(std::string busName) : m_busName(std::move(busName)) {}

MediaIndex::~MediaIndex() = default;

bool MediaIndex::connect() {
    // The lock is held across the blocking D-Bus calls. Concurrent callers wait, then see the
    // stored connection instead of connecting twice.
    std::lock_guard lock(m_mutex);
    if (m_connected) return true;
    // Logs only the first failure. A success clears the flag, so a later failure is logged once
    // more.
    auto unavailable = [&](const std::string& why) {
        if (!m_reportedUnavailable) log::info("Media index {} not available: {}", m_busName, why);
        m_reportedUnavailable = true;
        return false;
    };
    GError* raw = nullptr;
    auto bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr busError(raw);
    if (!bus) return unavailable(busError ? busError->message : "no session bus");
    // Only a running index is used: asking the endpoint directly would start the miner.
    GVariant* reply =
        g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", m_busName.c_str()), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, kNameQueryTimeoutMs, nullptr, &raw);
    GErrorPtr replyError(raw);
    if (!reply) return unavailable(replyError ? replyError->message : "no answer from the bus");
    gboolean owned = FALSE;
    // The reply type was fixed to (b) in the call, so this unpacks one boolean.
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (!owned) return unavailable("not running");
    auto connection = GObjectPtr<TrackerSparqlConnection>::adopt(
        tracker_sparql_connection_bus_new(m_busName.c_str(), nullptr, bus.get(), &raw));
    GErrorPtr connectError(raw);
    if (!connection) return unavailable(connectError ? connectError->message : "no connection");
    // Stored only when every step succeeded. A failed attempt leaves nothing behind, so the next
    // call tries again from the start.
    m_connected = std::make_shared<Connected>(Connected{std::move(bus), std::move(connection)});
    m_reportedUnavailable = false;
    return true;
}

bool MediaIndex::connected() const {
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_connected);
}

// Returns a copy so the caller can query without holding the mutex.
std::shared_ptr<const MediaIndex::Connected> MediaIndex::connection() const {
    std::lock_guard lock(m_mutex);
    return m_connected;
}

Result<std::vector<IndexedFolder>, ImageError> MediaIndex::folders() {
    auto sparql = connection();
    // An index that is not connected lists nothing rather than failing.
    if (!sparql) return std::vector<IndexedFolder>();
    GError* raw = nullptr;
    CursorPtr cursor =
        CursorPtr::adopt(tracker_sparql_connection_query(sparql->sparql.get(), kFoldersQuery, nullptr, &raw));
    GErrorPtr error(raw);
    if (!cursor) return fail(indexError("query failed", error.get()));
    std::vector<IndexedFolder> folders;
    while (tracker_sparql_cursor_next(cursor.get(), nullptr, &raw)) {
        IndexedFolder folder;
        folder.url = stringAt(cursor.get(), 0);
        auto path = pathOfFileUrl(folder.url);
        // Folders whose URL does not decode to a local path are skipped.
        if (!path) continue;
        folder.path = std::move(*path);
        folder.pictureCount = tracker_sparql_cursor_get_integer(cursor.get(), 1);
        folders.push_back(std::move(folder));
    }
    // Picks up a failure from the loop; the rows already read are then dropped.
    error.reset(raw);
    if (error) return fail(indexError("read failed", error.get()));
    return folders;
}

Result<int64_t, ImageError> MediaIndex::pictureCount(const std::string& folderUrl) {
    auto sparql = connection();
    const auto folder = iriOf(folderUrl);
    // An index that is not connected, or a URL `iriOf` refuses, counts as zero pictures, not as an
    // error.
    if (!sparql || !folder) return int64_t{0};
    GError* raw = nullptr;
    const auto query = withIri(kCountQuery, "{folder}", *folder);
    auto cursor = CursorPtr::adopt(tracker_sparql_connection_query(sparql->sparql.get(), query.c_str(), nullptr, &raw));
    GErrorPtr error(raw);
    if (!cursor) return fail(indexError("query failed", error.get()));
    int64_t count = 0;
    // COUNT gives one row; if no row comes back, the count reads as zero.
    if (tracker_sparql_cursor_next(cursor.get(), nullptr, &raw)) {
        count = tracker_sparql_cursor_get_integer(cursor.get(), 0);
    }
    error.reset(raw);
    if (error) return fail(indexError("read failed", error.get()));
    return count;
}

Result<std::vector<IndexedPicture>, ImageError> MediaIndex::pictures(const std::string& folderUrl, int64_t offset,
                                                                     int64_t limit) {
    auto sparql = connection();
    const auto folder = iriOf(folderUrl);
    if (!sparql || !folder) return std::vector<IndexedPicture>();
    GError* raw = nullptr;
    // The folder IRI goes into the text, while ~limit and ~offset stay parameters and are bound
    // below.
    const auto query = withIri(kPicturesQuery, "{folder}", *folder);
    auto statement = StatementPtr::adopt(
        tracker_sparql_connection_query_statement(sparql->sparql.get(), query.c_str(), nullptr, &raw));
    GErrorPtr error(raw);
    if (!statement) return fail(indexError("query failed", error.get()));
    tracker_sparql_statement_bind_int(statement.get(), "limit", limit);
    tracker_sparql_statement_bind_int(statement.get(), "offset", offset);
    auto cursor = CursorPtr::adopt(tracker_sparql_statement_execute(statement.get(), nullptr, &raw));
    error.reset(raw);
    if (!cursor) return fail(indexError("query failed", error.get()));
    // Every row gets the caller's folder URL, since this query does not return the folder.
    return pictureRows(cursor.get(), std::nullopt, folderUrl);
}

// Unlike `pictures`, this needs no connection and writes the numbers into the text, giving the
// same query with its parameters resolved.
std::optional<std::string> MediaIndex::picturesQuery(const std::string& folderUrl, int64_t offset, int64_t limit) {
    const auto folder = iriOf(folderUrl);
    if (!folder) return std::nullopt;
    auto query = withIri(kPicturesQuery, "{folder}", *folder);
    query = withIri(query, "~limit", std::to_string(limit));
    return withIri(query, "~offset", std::to_string(offset));
}

Result<std::optional<IndexedPicture>, ImageError> MediaIndex::picture(const std::string& url) {
    auto sparql = connection();
    const auto file = iriOf(url);
    if (!sparql || !file) return std::optional<IndexedPicture>();
    GError* raw = nullptr;
    const auto query = withIri(kPictureQuery, "{file}", *file);
    auto cursor = CursorPtr::adopt(tracker_sparql_connection_query(sparql->sparql.get(), query.c_str(), nullptr, &raw));
    GErrorPtr error(raw);
    if (!cursor) return fail(indexError("query failed", error.get()));
    // A read failure propagates. With LIMIT 1 at most one row comes back, and it takes the
    // requested URL as its identity.
    auto rows = PP_TRY(pictureRows(cursor.get(), url, {}));
    if (rows.empty()) return std::optional<IndexedPicture>();
    return std::optional<IndexedPicture>(std::move(rows.front()));
}

Result<bool, ImageError> MediaIndex::hasFolder(const std::string& folderUrl) {
    // True only when the count is positive, so a refused URL or an index that is not connected
    // gives false.
    return PP_TRY(pictureCount(folderUrl)) > 0;
}

void MediaIndex::watch(std::function<void()> changed) {
    // When a watch is already in place, only the handler is swapped; the notifier and subscription
    // stay.
    if (m_watch) {
        m_watch->changed = std::move(changed);
        return;
    }
    auto connected = connection();
    // Nothing is stored when not connected, so a call made after `connect` can still set the
    // watch.
    if (!connected) return;
    auto watch = std::make_unique<Watch>();
    watch->changed = std::move(changed);
    watch->notifier =
        GObjectPtr<TrackerNotifier>::adopt(tracker_sparql_connection_create_notifier(connected->sparql.get()));
    // Without a notifier nothing is stored, so a later call tries again.
    if (!watch->notifier) return;
    watch->subscription = tracker_notifier_signal_subscribe(watch->notifier.get(), connected->bus.get(),
                                                            m_busName.c_str(), kEndpointPath, nullptr);
    // The Watch's address is the user data. It stays valid because moving the unique_ptr into
    // m_watch does not move the object.
    watch->signal = g_signal_connect(watch->notifier.get(), "events", G_CALLBACK(&Watch::events), watch.get());
    m_watch = std::move(watch);
}

}  // namespace pp
