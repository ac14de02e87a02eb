#pragma once

// The user's digiKam library (its SQLite database, digikam4.db), read the same careful way as
// Shotwell's: only ever from a private copy that is checked to be whole, never locked or written.
//
// A read gives the same catalogue model as Shotwell's: the physical albums (the folder tree below
// each collection root, a root named by its label), the tag tree without digiKam's internal tags,
// and the saved searches whose names do not start with "_" as smart albums; the pictures whose
// files exist, with the date, size and orientation digiKam recorded. Local identifiers are the
// library's own `databaseUUID` setting with the picture's, album's, tag's or search's row id.
// Any thread.

#include "core/catalogues/PhotoCatalogue.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pp {

// The core schema versions this reader knows (digiKam 7.9 writes 15, 8.x writes 16).
inline constexpr int kOldestDigikamSchema = 15;
inline constexpr int kNewestDigikamSchema = 16;

// Where digiKam keeps its settings, in the order they are tried: the native file under the
// configuration home, then the Flatpak one under the home folder.
std::vector<std::filesystem::path> digikamConfigCandidates(const std::filesystem::path& configHome,
                                                           const std::filesystem::path& home);

// The SQLite database named by a digikamrc ("Database Settings": "Database Type" QSQLITE and
// "Database Name", the folder holding digikam4.db). None when the file is missing, names no
// database, or names a MySQL server, which is skipped with a log line.
std::optional<std::filesystem::path> digikamDatabaseFromConfig(const std::filesystem::path& digikamrc);

class DigikamLibrary : public PhotoCatalogueReader {
public:
    // `database`: the library's digikam4.db. `scratchDirectory`: a private directory for copies.
    DigikamLibrary(std::filesystem::path database, std::filesystem::path scratchDirectory);

    std::string applicationName() const override { return "digiKam"; }
    const std::filesystem::path& database() const override { return m_database; }
    const std::string& libraryKey() const override { return m_libraryKey; }
    Result<std::shared_ptr<const PhotoCatalogue>, PhotoCatalogueReadError> read() const override;

private:
    std::filesystem::path m_database;
    std::filesystem::path m_scratch;
    std::string m_libraryKey;
    mutable int m_lastAttempts = 0;
};

}  // namespace pp
