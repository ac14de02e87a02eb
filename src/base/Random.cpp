/*
 * Produces random hex strings and uniform integers from the kernel's getrandom, falling back to
 * std::random_device when that call fails.
 */
#include "base/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <random>
#include <vector>

namespace pp {
namespace {

void fillRandom(unsigned char* bytes, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        // The call may return fewer bytes than asked for or fail with EINTR, so the loop goes on
        // until the buffer is full.
        const ssize_t count = ::getrandom(bytes + filled, size - filled, 0);
        if (count > 0) {
            filled += static_cast<std::size_t>(count);
        } else if (count < 0 && errno != EINTR) {
            // Without the kernel's generator, fall back to the C++ one (also seeded by the system).
            std::random_device device;
            for (; filled < size; ++filled) bytes[filled] = static_cast<unsigned char>(device());
        }
    }
}

}  // namespace

std::string randomHex(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    fillRandom(bytes.data(), bytes.size());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (unsigned char byte : bytes) {
        // High nibble first; for example, byte 0xA7 gives "a7", so `count` bytes give twice as
        // many characters.
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

std::uint32_t randomBetween(std::uint32_t low, std::uint32_t high) {
    // An empty or inverted range returns `low`.
    if (high <= low) return low;
    const std::uint64_t span = std::uint64_t{high} - low + 1;
    // Rejection sampling keeps every value equally likely.
    const std::uint64_t limit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % span);
    for (;;) {
        std::uint32_t value = 0;
        fillRandom(reinterpret_cast<unsigned char*>(&value), sizeof(value));
        if (value < limit) return low + static_cast<std::uint32_t>(value % span);
    }
}

}  // namespace pp
