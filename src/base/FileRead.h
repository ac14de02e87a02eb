#pragma once

// Reading a whole file into memory, for the small files the container keeps (settings, manifests,
// descriptions, test answers). Any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace pp {

// The whole content of a file, or none when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

}  // namespace pp
