#pragma once

// Compression of the stored JSON rows of the database storages.
//
// Rows are written as zlib streams (RFC 1950: two-byte header, deflate data, Adler-32), level 5,
// made with libdeflate.
// Reading recognises the container by its first bytes: zlib and gzip (RFC 1952) headers, and
// otherwise raw deflate (RFC 1951), so databases made by other tools read too.
//
// Threads: any thread; no shared state.

#include <optional>
#include <string>
#include <string_view>

namespace pp::compression {

inline constexpr int kLevel = 5;

enum class Container { zlib, gzip, rawDeflate };

// The compressed form in the zlib container; none when the compressor fails or yields nothing.
std::optional<std::string> compress(std::string_view bytes, Container container = Container::zlib);

// The container the bytes' header announces (raw deflate when neither header is present).
Container detectContainer(std::string_view bytes);

// The decompressed bytes; none when the data is not a complete stream of a recognised container.
std::optional<std::string> decompress(std::string_view bytes);

}  // namespace pp::compression
