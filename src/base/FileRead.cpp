/*
 * Reads a whole file as binary into a string; an empty file gives an empty string, and a file that
 * cannot be opened or read gives none.
 */
#include "base/FileRead.h"

#include <fstream>
#include <sstream>

namespace pp {

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return buffer.str();
}

}  // namespace pp
