#pragma once

// The model every photo catalogue reader gives (`PhotoCatalogue`: the pictures whose files exist
// and the albums the image library shows), the readers' interface, and what they share: a private
// copy of another application's database that is known to be whole, and the helpers that build a
// catalogue. Any thread; a catalogue is immutable once read.

#include "base/Result.h"
#include "core/images/ImageRenderer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace pp {

struct CataloguePicture {
    int64_t rowId = 0;
    int64_t timeCreated = 0;
    std::string localIdentifier;
    // Paths as plain text: a catalogue holds tens of thousands, and a path object keeps a
    // list of its components beside the text.
    std::string original;
    // The file renditions are made from: the edited or developed copy where the library has one.
    std::string file;
    int width = 0;  // of `file` as stored, before the orientation
    int height = 0;
    int orientation = 1;  // EXIF-style, 1 to 8, kept by the library apart from the file
    // The part of `file` the library shows, when it was cropped there (the crop, like the
    // orientation, lives in the library and not in the file).
    std::optional<CropRect> crop;
    double date = 0;      // capture time, else when it was imported, in seconds since 1970
    double modified = 0;  // the file's modification time as the library recorded it
    int64_t importId = 0;
    int64_t eventId = -1;
    int64_t flags = 0;
    int rating = 0;
    int fileFormat = 0;
    bool edited = false;
    std::string title;
    std::string comment;
    std::vector<std::string> tagNames;  // the leaf names of its tags, for saved searches
};

enum class AlbumKind { smartAlbum, year, event, tag, folder };

struct CatalogueAlbum {
    std::string localIdentifier;
    std::string title;
    AlbumKind kind = AlbumKind::event;
    std::vector<uint32_t> albums;    // child albums, in title order
    std::vector<uint32_t> pictures;  // in date order
};

struct PhotoCatalogue {
    int schemaVersion = 0;
    std::vector<CataloguePicture> pictures;
    std::vector<CatalogueAlbum> albums;
    // The top-level albums: the smart albums in title order, then the years and the top of the tag
    // tree in title order. Empty ones are left out.
    std::vector<uint32_t> roots;

    const CatalogueAlbum* album(std::string_view localIdentifier) const;
    const CataloguePicture* picture(std::string_view localIdentifier) const;
    // What an album lists (titles and identifiers of its entries), to tell whether it changed.
    std::string albumDigest(std::string_view localIdentifier) const;
    std::string rootsDigest() const;

    std::unordered_map<std::string, uint32_t> albumIndex;
    std::unordered_map<std::string, uint32_t> pictureIndex;
};

enum class PhotoCatalogueReadError {
    busy,        // the application is writing (a rollback journal exists): try again later
    missing,     // no library file
    unreadable,  // the file cannot be read, or no intact copy could be made
    unknownSchema,
};

std::string_view caseName(PhotoCatalogueReadError error);

// What the photo catalogue source holds: one application's library, read into the model above
// without ever locking or writing it. Any thread.
class PhotoCatalogueReader {
public:
    virtual ~PhotoCatalogueReader() = default;

    // The application's name as the user knows it, for the consent dialog.
    virtual std::string applicationName() const = 0;
    virtual const std::filesystem::path& database() const = 0;
    // The folder the database lives in (watched for changes).
    std::filesystem::path folder() const { return database().parent_path(); }
    // Short text standing for the library's real path; names its consent setting.
    virtual const std::string& libraryKey() const = 0;
    bool exists() const;
    bool isReadable() const;
    // A rollback journal exists from the first write of a transaction until it commits.
    bool writeInProgress() const;
    virtual Result<std::shared_ptr<const PhotoCatalogue>, PhotoCatalogueReadError> read() const = 0;
};

// Called after each copy with the copy and the attempt (from 1); tests use it to tear a copy.
using CatalogueCopyHook = std::function<void(const std::filesystem::path& copy, int attempt)>;

// A private copy of `database` at `copy` that is known to be whole: made while no write
// transaction was open, with the database's size and modification time unchanged during the copy
// (its write-ahead log copied beside it) and `PRAGMA quick_check` passing; made again otherwise.
// `attempts` tells how many copies it took.
Result<std::filesystem::path, PhotoCatalogueReadError> intactCatalogueCopy(const std::filesystem::path& database,
                                                                           const std::filesystem::path& copy,
                                                                           const CatalogueCopyHook& hook,
                                                                           int& attempts);
// Removes a copy and the files SQLite may have put beside it.
void removeCatalogueCopy(const std::filesystem::path& copy);
// Opens a private copy read-only, reads it with `read`, then removes it whatever the outcome.
using CatalogueRead =
    std::function<Result<std::shared_ptr<const PhotoCatalogue>, PhotoCatalogueReadError>(sqlite3* database)>;
Result<std::shared_ptr<const PhotoCatalogue>, PhotoCatalogueReadError> readCatalogueCopy(
    const std::filesystem::path& copy, const CatalogueRead& read);

// Helpers shared by the readers to build a catalogue.
namespace catalogue {
// Short text standing for a file's real path.
std::string pathKey(const std::filesystem::path& file);
uint32_t addAlbum(PhotoCatalogue& catalogue, AlbumKind kind, std::string localIdentifier, std::string title);
// Albums by title (case and accents do not matter), pictures by date.
void sortAlbums(const PhotoCatalogue& catalogue, std::vector<uint32_t>& albums);
void sortPictures(const PhotoCatalogue& catalogue, std::vector<uint32_t>& pictures);
// Whether the album lists any picture, counting what its children list.
bool hasContent(const PhotoCatalogue& catalogue, uint32_t album);
// Text compared the way people mean it: case and accents do not matter.
std::string folded(std::string_view text);
}  // namespace catalogue

}  // namespace pp
