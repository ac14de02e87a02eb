#pragma once

// Fonts through fontconfig: the application's own font files registered for this process, font
// lookup by name for the renderer, and the faces listed to the page. Callable from any thread;
// registration is meant for start-up, before renders run.

#include "core/text/StyledText.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pp::fonts {

// Adds every ".ttf" file directly in `directory` to fontconfig's current configuration, once per
// file. Returns the files added by this call.
std::vector<std::filesystem::path> registerApplicationFonts(const std::filesystem::path& directory);

// Changes whenever fonts were registered; layouts refresh their font maps when it moved.
uint64_t configurationGeneration();

// A font found by family, full or PostScript name.
struct FoundFont {
    std::string family;
    FontWeight weight = FontWeight::regular;
    FontSlant slant = FontSlant::upright;
};
std::optional<FoundFont> findFont(std::string_view name);

// Whether the family has a face with exactly these traits.
bool hasFace(std::string_view family, FontWeight weight, FontSlant slant);

// One face as the page's font list shows it.
struct FaceDescription {
    std::string family;
    std::string localizedFamily;
    bool bold = false;
    bool italic = false;
};

// The faces stored in one font file (a file may hold several).
std::vector<FaceDescription> facesInFile(const std::filesystem::path& file);

// The faces of the fonts installed on the system (not the application's), with family names
// localised for `language` (for example "de") where the font has them.
std::vector<FaceDescription> systemFaces(std::string_view language);

}  // namespace pp::fonts
