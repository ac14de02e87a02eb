/*
 * Wraps fontconfig for the rest of the program. Application font files are added to the current
 * configuration under a mutex and recorded, so each one is added only once. Each call that adds at
 * least one file bumps a generation counter, which callers poll to notice the change. Lookups
 * build a pattern with one property, list the matching fonts with only family, weight, slant, full
 * and PostScript names, and read traits from the result: a weight at or above bold counts as bold,
 * and any slant other than roman counts as italic. Fontconfig is initialised once per process
 * before the first use.
 */
#include "core/text/Fonts.h"

#include "base/CPtr.h"
#include "base/Log.h"

#include <fontconfig/fontconfig.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace pp::fonts {
namespace {

using PatternPtr = CPtr<FcPattern, FcPatternDestroy>;
using FontSetPtr = CPtr<FcFontSet, FcFontSetDestroy>;
using ObjectSetPtr = CPtr<FcObjectSet, FcObjectSetDestroy>;

// Read without the mutex; it only grows, once per registerApplicationFonts call that added at
// least one file.
std::atomic<uint64_t> g_generation{0};
std::mutex g_registrationMutex;
// The paths already handed to fontconfig, guarded by g_registrationMutex; a function-local static,
// so it exists on first use whatever the order of static initialisation.
std::set<std::filesystem::path>& registeredFiles() {
    static std::set<std::filesystem::path> files;
    return files;
}

void ensureInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { FcInit(); });
}

std::optional<std::string> stringValue(FcPattern* pattern, const char* object, int index = 0) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(pattern, object, index, &value) != FcResultMatch || !value) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value));
}

// A pattern without a weight counts as regular, and so does semibold, since only FC_WEIGHT_BOLD
// and above is bold.
bool isBold(FcPattern* pattern) {
    int weight = FC_WEIGHT_REGULAR;
    FcPatternGetInteger(pattern, FC_WEIGHT, 0, &weight);
    return weight >= FC_WEIGHT_BOLD;
}

// A missing slant counts as roman; oblique counts as italic as well.
bool isItalic(FcPattern* pattern) {
    int slant = FC_SLANT_ROMAN;
    FcPatternGetInteger(pattern, FC_SLANT, 0, &slant);
    return slant != FC_SLANT_ROMAN;
}

// The family in `language`, else the first (the font's primary family name).
std::string localizedFamily(FcPattern* pattern, std::string_view language) {
    // Families and their languages share an index, so FC_FAMILYLANG at index 1 names the language
    // of family 1; the language is matched as a prefix, and an empty language always falls through
    // to the first family.
    for (int index = 0;; ++index) {
        auto family = stringValue(pattern, FC_FAMILY, index);
        if (!family) break;
        auto familyLanguage = stringValue(pattern, FC_FAMILYLANG, index);
        if (familyLanguage && !language.empty() && familyLanguage->starts_with(language)) return *family;
    }
    return stringValue(pattern, FC_FAMILY).value_or("");
}

// Lists the fonts of the current configuration whose `object` equals `value`, carrying only the
// properties read here; a null result reads as no match at every call site.
FontSetPtr listFonts(const char* object, std::string_view value) {
    ensureInitialised();
    PatternPtr pattern(FcPatternCreate());
    const std::string text(value);
    FcPatternAddString(pattern.get(), object, reinterpret_cast<const FcChar8*>(text.c_str()));
    ObjectSetPtr objects(FcObjectSetBuild(FC_FAMILY, FC_WEIGHT, FC_SLANT, FC_FULLNAME, FC_POSTSCRIPT_NAME, nullptr));
    return FontSetPtr(FcFontList(nullptr, pattern.get(), objects.get()));
}

}  // namespace

std::vector<std::filesystem::path> registerApplicationFonts(const std::filesystem::path& directory) {
    ensureInitialised();
    std::vector<std::filesystem::path> added;
    std::error_code error;
    std::vector<std::filesystem::path> files;
    // With an error_code the iterator ends instead of throwing, so a directory that cannot be read
    // registers nothing; the extension test is case-sensitive, so ".TTF" is not taken.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (entry.is_regular_file(error) && entry.path().extension() == ".ttf") files.push_back(entry.path());
    }
    // Sorted so that the registration order does not depend on the order the directory lists its
    // files.
    std::sort(files.begin(), files.end());
    std::lock_guard lock(g_registrationMutex);
    for (const auto& file : files) {
        if (registeredFiles().contains(file)) continue;
        // A file that fontconfig refuses is not recorded, so a later call tries it again.
        if (!FcConfigAppFontAddFile(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(file.c_str()))) {
            log::warning("Could not register the font {}", file.string());
            continue;
        }
        registeredFiles().insert(file);
        added.push_back(file);
    }
    if (!added.empty()) ++g_generation;
    return added;
}

uint64_t configurationGeneration() {
    return g_generation.load();
}

std::optional<FoundFont> findFont(std::string_view name) {
    if (name.empty()) return std::nullopt;
    // A family name gives its regular face; a full or PostScript name gives exactly that face.
    if (FontSetPtr set = listFonts(FC_FAMILY, name); set && set->nfont > 0) {
        // Prefers a listed family equal to `name` ignoring ASCII case, so the spelling stored in
        // the font is returned; otherwise the first font's first family; either way with regular
        // upright traits.
        for (int i = 0; i < set->nfont; ++i) {
            for (int index = 0;; ++index) {
                auto family = stringValue(set->fonts[i], FC_FAMILY, index);
                if (!family) break;
                if (g_ascii_strcasecmp(family->c_str(), std::string(name).c_str()) == 0) return FoundFont{*family};
            }
        }
        return FoundFont{stringValue(set->fonts[0], FC_FAMILY).value_or(std::string(name))};
    }
    // Only when no family matches: the first face listed under the full name, then under the
    // PostScript name, keeps its own weight and slant; a face without a family moves on to the
    // next kind of name.
    for (const char* object : {FC_FULLNAME, FC_POSTSCRIPT_NAME}) {
        if (FontSetPtr set = listFonts(object, name); set && set->nfont > 0) {
            FcPattern* face = set->fonts[0];
            auto family = stringValue(face, FC_FAMILY);
            if (!family) continue;
            return FoundFont{*family, isBold(face) ? FontWeight::bold : FontWeight::regular,
                             isItalic(face) ? FontSlant::italic : FontSlant::upright};
        }
    }
    return std::nullopt;
}

bool hasFace(std::string_view family, FontWeight weight, FontSlant slant) {
    // Traits are compared as booleans, so regular upright is satisfied only by a face that is
    // neither bold nor italic.
    FontSetPtr set = listFonts(FC_FAMILY, family);
    if (!set) return false;
    for (int i = 0; i < set->nfont; ++i) {
        if (isBold(set->fonts[i]) == (weight == FontWeight::bold) &&
            isItalic(set->fonts[i]) == (slant == FontSlant::italic))
            return true;
    }
    return false;
}

std::vector<FaceDescription> facesInFile(const std::filesystem::path& file) {
    ensureInitialised();
    std::vector<FaceDescription> faces;
    // A file that cannot be read leaves the set empty, which gives no faces.
    FontSetPtr set(FcFontSetCreate());
    int count = 0;
    // Id -1 asks for every face (and named instance) the file holds.
    FcFreeTypeQueryAll(reinterpret_cast<const FcChar8*>(file.c_str()), static_cast<unsigned int>(-1), nullptr, &count,
                       set.get());
    for (int i = 0; i < set->nfont; ++i) {
        FcPattern* face = set->fonts[i];
        int ignored = 0;
        // A face without weight and slant carries no traits; it is left out.
        if (FcPatternGetInteger(face, FC_WEIGHT, 0, &ignored) != FcResultMatch &&
            FcPatternGetInteger(face, FC_SLANT, 0, &ignored) != FcResultMatch)
            continue;
        const std::string family = stringValue(face, FC_FAMILY).value_or("");
        // No localised family is read here, so the family fills both names.
        faces.push_back(FaceDescription{family, family, isBold(face), isItalic(face)});
    }
    return faces;
}

std::vector<FaceDescription> systemFaces(std::string_view language) {
    ensureInitialised();
    std::vector<FaceDescription> faces;
    // Takes a reference so the configuration stays alive while its system set is read;
    // FcConfigDestroy releases it. FcSetSystem leaves out the fonts added by
    // registerApplicationFonts.
    FcConfig* config = FcConfigReference(nullptr);
    FcFontSet* system = FcConfigGetFonts(config, FcSetSystem);
    if (system) {
        for (int i = 0; i < system->nfont; ++i) {
            FcPattern* face = system->fonts[i];
            auto family = stringValue(face, FC_FAMILY);
            if (!family) continue;
            faces.push_back(FaceDescription{*family, localizedFamily(face, language), isBold(face), isItalic(face)});
        }
    }
    FcConfigDestroy(config);
    return faces;
}

}  // namespace pp::fonts
