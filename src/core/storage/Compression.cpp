#include "core/storage/Compression.h"

#include <zlib.h>

#include <array>
#include <climits>

namespace pp::compression {
namespace {

int windowBits(Container container) {
    switch (container) {
        case Container::zlib: return MAX_WBITS;
        case Container::gzip: return MAX_WBITS + 16;
        case Container::rawDeflate: return -MAX_WBITS;
    }
    return MAX_WBITS;
}

std::optional<std::string> inflateAll(std::string_view bytes, Container container) {
    z_stream stream{};
    if (inflateInit2(&stream, windowBits(container)) != Z_OK) return std::nullopt;
    std::string output;
    std::array<char, 64 * 1024> buffer{};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) break;
        output.append(buffer.data(), buffer.size() - stream.avail_out);
        // No progress and no more input: the stream is truncated.
        if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
            status = Z_BUF_ERROR;
            break;
        }
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END) return std::nullopt;
    return output;
}

}  // namespace

std::optional<std::string> compress(std::string_view bytes, Container container) {
    if (bytes.size() > UINT_MAX) return std::nullopt;
    z_stream stream{};
    if (deflateInit2(&stream, kLevel, Z_DEFLATED, windowBits(container), 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::nullopt;
    }
    std::string output(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    const int status = deflate(&stream, Z_FINISH);
    const size_t produced = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END || produced == 0) return std::nullopt;
    output.resize(produced);
    return output;
}

Container detectContainer(std::string_view bytes) {
    if (bytes.size() >= 2) {
        const auto first = static_cast<unsigned char>(bytes[0]);
        const auto second = static_cast<unsigned char>(bytes[1]);
        if (first == 0x1f && second == 0x8b) return Container::gzip;
        // zlib: method 8 (deflate), window at most 32 KiB, and the header check divisible by 31.
        if ((first & 0x0f) == 8 && (first >> 4) <= 7 && ((first << 8) | second) % 31 == 0) return Container::zlib;
    }
    return Container::rawDeflate;
}

std::optional<std::string> decompress(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > UINT_MAX) return std::nullopt;
    const Container detected = detectContainer(bytes);
    if (auto output = inflateAll(bytes, detected)) return output;
    // A raw deflate stream can begin with bytes that look like a zlib header; try it as such.
    if (detected != Container::rawDeflate) return inflateAll(bytes, Container::rawDeflate);
    return std::nullopt;
}

}  // namespace pp::compression
