#pragma once

// The appcast feed: an RSS 2.0 document whose items announce releases. Each item carries an
// enclosure (the package address, its byte length and the Base64 Ed25519 signature of its bytes
// in "sparkle:edSignature") and its versions ("sparkle:version" for the build number,
// "sparkle:shortVersionString" for the marketing version), either as enclosure attributes or as
// elements of the item. Pure functions; any thread.

#include "base/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pp {

struct AppcastItem {
    std::string title;
    // Build number, compared with "CFBundleVersion".
    std::string version;
    // Marketing version, compared with "CFBundleShortVersionString" when there is no build number.
    std::string shortVersion;
    // Release notes as plain text (the item's description with its markup removed).
    std::string releaseNotes;
    std::string releaseNotesURL;
    std::string enclosureURL;
    uint64_t enclosureLength = 0;
    std::string edSignature;
};

enum class AppcastError { notXML, notAppcast };

std::string_view describe(AppcastError error);

// Feeds larger than this are not parsed.
inline constexpr size_t kMaximumAppcastSize = size_t{8} * 1024 * 1024;

// The items of a feed that have a usable enclosure (address, positive length, signature and a
// version). Network access and entity expansion stay off while parsing.
Result<std::vector<AppcastItem>, AppcastError> parseAppcast(std::string_view xml);

// The plain text of an HTML fragment (release notes).
std::string plainTextOfHTML(std::string_view html);

}  // namespace pp
