#pragma once

// Small text helpers shared across the subsystems.

#include <cstddef>
#include <string>
#include <string_view>

namespace pp {

bool isValidUtf8(std::string_view text);

// Lower-case hexadecimal MD5 digest of the bytes (names cache files and retained copies).
std::string hashedKey(std::string_view bytes);

// Base64 of the raw MD5 digest of the bytes.
std::string md5Base64(std::string_view bytes);

std::string base64Encode(std::string_view bytes);

// Percent-escapes a URL path: "/" and the sub-delimiters stay as they are.
std::string escapeUriPath(std::string_view path);
// The JSON text of one string value, quoted and escaped.
std::string jsonQuoted(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

// Compares secrets without an early exit, so that the time taken says nothing about them.
bool equalsInConstantTime(std::string_view a, std::string_view b);

}  // namespace pp
