#pragma once

// Secrets and choices drawn from the kernel's random generator. Any thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace pp {

// `count` random bytes as lower-case hexadecimal text (twice as many characters).
std::string randomHex(std::size_t count);

// A random integer in [low, high].
std::uint32_t randomBetween(std::uint32_t low, std::uint32_t high);

}  // namespace pp
