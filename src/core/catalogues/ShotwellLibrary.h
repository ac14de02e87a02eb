#pragma once

// The user's Shotwell library, read without ever touching it. Shotwell aborts an import ("database
// is locked") when another process holds even a read lock on its database, so the live file is
// never opened: its bytes are copied into a private file while no write transaction is open (no
// rollback journal), the copy counts only when the database's size and modification time stayed
// the same while it was made and `PRAGMA quick_check` passes on it, and a torn copy is made again.
//
// A read gives a `PhotoCatalogue`: the pictures whose files exist, and the albums the image
// library shows (smart albums, years with their events, the tag tree). Any thread; a catalogue is
// immutable once read.

#include "core/catalogues/PhotoCatalogue.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace pp {

// The schema versions whose tables this reader knows (Shotwell 0.30 writes 20, 0.32 writes 24).
inline constexpr int kOldestShotwellSchema = 20;
inline constexpr int kNewestShotwellSchema = 24;

// Where Shotwell keeps its library, in the order they are tried: the native location under the
// data home, then the Flatpak one under the home folder.
std::vector<std::filesystem::path> shotwellLibraryCandidates(const std::filesystem::path& dataHome,
                                                             const std::filesystem::path& home);

class ShotwellLibrary : public PhotoCatalogueReader {
public:
    using CopyHook = CatalogueCopyHook;

    // `database`: the library's photo.db. `scratchDirectory`: a private directory for the copies.
    ShotwellLibrary(std::filesystem::path database, std::filesystem::path scratchDirectory);

    std::string applicationName() const override { return "Shotwell"; }
    const std::filesystem::path& database() const override { return m_database; }
    // Also starts every local identifier.
    const std::string& libraryKey() const override { return m_libraryKey; }

    Result<std::shared_ptr<const PhotoCatalogue>, PhotoCatalogueReadError> read() const override;

    void setCopyHook(CopyHook hook) { m_copyHook = std::move(hook); }
    // How many copies the last read made (1 when the first was intact).
    int lastAttempts() const { return m_lastAttempts; }

private:
    std::filesystem::path m_database;
    std::filesystem::path m_scratch;
    std::string m_libraryKey;
    CopyHook m_copyHook;
    mutable int m_lastAttempts = 0;
    // The last read and the library's files as they were when it was copied: while they stay
    // the same, a read gives the last one again without copying.
    mutable std::mutex m_lastMutex;
    mutable std::string m_lastStamp;
    mutable std::shared_ptr<const PhotoCatalogue> m_last;
};

// The crop in Shotwell's record of a picture's edits (a key file; the group "crop" holds the
// inclusive edges in the unturned picture's pixels), limited to a picture of `width` × `height`.
// None without a crop or when it leaves nothing.
std::optional<CropRect> shotwellCrop(const std::string& transformations, int width, int height);

// How Shotwell names an event that has no name: its date, "Wed Mar 10, 2021".
std::string shotwellEventDateName(double seconds);

}  // namespace pp
