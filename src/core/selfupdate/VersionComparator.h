#pragma once

// Compares application version texts the way appcast feeds expect: "1.10" is newer than "1.9",
// "2.0" is newer than "2.0b3" (a trailing letter part marks a pre-release), and "1.0" is the same
// as "1.0.0". Pure function; any thread.

#include <string_view>

namespace pp {

enum class VersionOrder { older, same, newer };

// How `candidate` stands against `current`.
VersionOrder compareVersions(std::string_view candidate, std::string_view current);

}  // namespace pp
