#pragma once

// Picture and folder identifiers: components joined with "+", the first naming the source.
// Numbers are decimal text; times are "floating texts": the shortest decimal text that reads back
// to the same double, always with a fractional part ("12.0", "12.25"). Any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pp::identifier {

inline constexpr const char* kFileSystemSourcePrefix = "VQFileSystemSourcePrefix";
inline constexpr const char* kPhotoKitSourcePrefix = "VQPhotoKitSourcePrefix";
inline constexpr const char* kMediaLibrarySourcePrefix = "VQMediaLibrarySourcePrefix";

std::string floatingText(double value);

// Strict parsers: the whole text must be the number.
std::optional<int64_t> parseInteger(std::string_view text);
std::optional<double> parseFloating(std::string_view text);

std::vector<std::string> split(std::string_view identifier);
// The components from `first` on joined with "+", so that components may themselves hold "+".
std::string joinFrom(const std::vector<std::string>& components, size_t first);
std::string join(const std::vector<std::string>& components);

// The prefix of an identifier (the text up to the first "+", or all of it).
std::string prefixOf(std::string_view identifier);

}  // namespace pp::identifier
