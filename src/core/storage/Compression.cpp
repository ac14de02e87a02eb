#include "core/storage/Compression.h"

#include "base/CPtr.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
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

// Rows are compressed whole with libdeflate, about twice as fast as zlib's streaming deflate at
// the same level and with the same containers. Its compressor state is large (several hundred
// KiB), so each thread keeps one.
using Compressor = CPtr<libdeflate_compressor, libdeflate_free_compressor>;

struct Inflater {
    z_stream stream{};
    bool ready = false;
    ~Inflater() {
        if (ready) inflateEnd(&stream);
    }
};

z_stream* inflater(Container container) {
    thread_local Inflater inflaterState;
    if (inflaterState.ready) {
        if (inflateReset2(&inflaterState.stream, windowBits(container)) == Z_OK) return &inflaterState.stream;
        inflateEnd(&inflaterState.stream);
        inflaterState = {};
    }
    inflaterState.stream = z_stream{};
    if (inflateInit2(&inflaterState.stream, windowBits(container)) != Z_OK) return nullptr;
    inflaterState.ready = true;
    return &inflaterState.stream;
}

std::optional<std::string> inflateAll(std::string_view bytes, Container container) {
    z_stream* stream = inflater(container);
    if (!stream) return std::nullopt;
    std::string output;
    // Most rows are text that compresses three to five times.
    output.resize(std::max<size_t>(bytes.size() * 4, 4096));
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream->avail_in = static_cast<uInt>(bytes.size());
    size_t produced = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        if (produced == output.size()) output.resize(output.size() * 2);
        const size_t room = std::min<size_t>(output.size() - produced, UINT_MAX);
        stream->next_out = reinterpret_cast<Bytef*>(output.data() + produced);
        stream->avail_out = static_cast<uInt>(room);
        status = inflate(stream, Z_NO_FLUSH);
        produced += room - stream->avail_out;
        if (status != Z_OK && status != Z_STREAM_END) break;
        // No progress and no more input: the stream is truncated.
        if (status == Z_OK && stream->avail_in == 0 && stream->avail_out != 0) {
            status = Z_BUF_ERROR;
            break;
        }
    }
    if (status != Z_STREAM_END) return std::nullopt;
    output.resize(produced);
    return output;
}

}  // namespace

std::optional<std::string> compress(std::string_view bytes, Container container) {
    if (bytes.size() > UINT_MAX) return std::nullopt;
    thread_local const Compressor state(libdeflate_alloc_compressor(kLevel));
    auto* const compressor = state.get();
    if (!compressor) return std::nullopt;
    std::string output;
    size_t produced = 0;
    switch (container) {
        case Container::zlib:
            output.resize(libdeflate_zlib_compress_bound(compressor, bytes.size()));
            produced = libdeflate_zlib_compress(compressor, bytes.data(), bytes.size(), output.data(), output.size());
            break;
        case Container::gzip:
            output.resize(libdeflate_gzip_compress_bound(compressor, bytes.size()));
            produced = libdeflate_gzip_compress(compressor, bytes.data(), bytes.size(), output.data(), output.size());
            break;
        case Container::rawDeflate:
            output.resize(libdeflate_deflate_compress_bound(compressor, bytes.size()));
            produced =
                libdeflate_deflate_compress(compressor, bytes.data(), bytes.size(), output.data(), output.size());
            break;
    }
    if (produced == 0) return std::nullopt;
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
