/*
 * Streams a PNG file from horizontal slices produced by a rendering block: writePNG asks the block
 * for full-width slices of kSliceHeight rows, addSlice converts each row to PNG colour bytes and
 * feeds it to one zlib deflate stream, and flushPending moves the compressed bytes out as IDAT
 * chunks once enough have piled up. The first slice creates a temporary file beside the
 * destination and writes the signature and IHDR. commit finishes the stream, writes IEND, closes
 * and renames the file into place, while abandon, also run by the destructor, removes any partial
 * file on every failure path. m_state moves from created to open and then to finished or failed,
 * and a failed or finished writer refuses further slices.
 */
#include "core/text/StreamingPNGWriter.h"

#include "base/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pp {
namespace {

// The eight bytes every PNG file begins with.
constexpr std::array<uint8_t, 8> kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Builds the byte-wise lookup table for the reflected CRC-32 polynomial at compile time: entry n
// is n shifted right eight times, with the polynomial XORed in whenever the dropped bit is 1.
constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

// Un-premultiplied colour values for every (alpha, premultiplied value) pair: the conversion runs
// once per component of every pixel, so it is looked up instead of divided.
struct UnpremultiplyTable {
    // Indexed as values[alpha][premultiplied value].
    std::array<std::array<uint8_t, 256>, 256> values{};
    // Rounds value * 255 / alpha to the nearest integer, so alpha 128 with value 64 gives 127.5
    // and then 128.
    UnpremultiplyTable() {
        for (int alpha = 0; alpha < 256; ++alpha) {
            for (int value = 0; value < 256; ++value) {
                // Alpha 0 has nothing to divide by, and the colour is invisible anyway, so the
                // value passes through unchanged.
                if (alpha == 0) {
                    values[alpha][value] = static_cast<uint8_t>(value);
                    continue;
                }
                const float scaled = std::roundf(static_cast<float>(value * (255.0 / alpha)));
                // Values above alpha are not valid premultiplied input; they saturate instead of wrapping.
                values[alpha][value] = static_cast<uint8_t>(scaled > 255.0f ? 255.0f : scaled);
            }
        }
    }
};
// Built on first use; a function-local static is initialised only once even when several threads
// reach it together.
const UnpremultiplyTable& unpremultiplyTable() {
    static const UnpremultiplyTable table;
    return table;
}

// PNG stores lengths, dimensions and CRCs most significant byte first.
void appendBigEndian(std::vector<uint8_t>& bytes, uint32_t value) {
    bytes.push_back(static_cast<uint8_t>(value >> 24));
    bytes.push_back(static_cast<uint8_t>(value >> 16));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value));
}

// The PNG header holds 31-bit dimensions.
constexpr int64_t kLargestDimension = 0x7FFFFFFF;

// Rounds half away from zero in single precision; none for values no PNG can hold.
std::optional<int64_t> roundedDimension(double value) {
    // NaN fails every comparison, so it has to be tested before the range checks.
    if (std::isnan(value)) return std::nullopt;
    // Zero and negative sizes become 0, which writePNG then treats as an empty image.
    if (value <= 0) return 0;
    const float rounded = std::roundf(static_cast<float>(value));
    // The negated comparison also turns away positive infinity.
    if (!(rounded <= static_cast<float>(kLargestDimension))) return std::nullopt;
    return static_cast<int64_t>(rounded);
}

}  // namespace

// Feeds the bytes into a running CRC without the initial and final inversion, so a CRC can be
// built over several spans in turn.
uint32_t VQStreamingPNGWriter::crc32Update(uint32_t crc, std::span<const uint8_t> bytes) {
    for (uint8_t byte : bytes) crc = kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return crc;
}

// PNG's CRC starts from all ones and inverts the result.
uint32_t VQStreamingPNGWriter::crc32ForData(std::span<const uint8_t> bytes) {
    return crc32Update(0xFFFFFFFFu, bytes) ^ 0xFFFFFFFFu;
}

VQStreamingPNGWriter::VQStreamingPNGWriter(std::filesystem::path path, PNGColorType colorType, int64_t width,
                                           int64_t height)
    : m_destinationPath(std::move(path)), m_colorType(colorType), m_width(width), m_height(height) {}

VQStreamingPNGWriter::~VQStreamingPNGWriter() {
    abandon();
}

bool VQStreamingPNGWriter::writePNG(const std::filesystem::path& path, PixelSizeRequest size,
                                    const RenderingBlock& block) {
    return writePNG(path, size, PNGColorType::rgbWithAlpha, block);
}

bool VQStreamingPNGWriter::writePNG(const std::filesystem::path& path, PixelSizeRequest size, PNGColorType colorType,
                                    const RenderingBlock& block) {
    // An empty std::function has nothing to call.
    if (!block) return false;
    const std::optional<int64_t> roundedWidth = roundedDimension(size.width);
    const std::optional<int64_t> roundedHeight = roundedDimension(size.height);
    // Height 0 yields no slices and so no file, and commit then reports success. A zero width with
    // rows to draw is rejected because the row count would still be positive.
    if (!roundedWidth || !roundedHeight || (*roundedWidth == 0 && *roundedHeight > 0)) {
        log::error("No PNG can be {}x{} pixels", size.width, size.height);
        return false;
    }
    const int64_t width = *roundedWidth;
    const int64_t height = *roundedHeight;
    // The destructor calls abandon, so every early return below also removes a partial file.
    VQStreamingPNGWriter writer(path, colorType, width, height);

    // Rounds up, so height 45 gives (45 + 19) / 20 = 3 slices starting at rows 0, 20 and 40, and
    // the last one is 5 rows tall.
    const int64_t sliceCount = (height + kSliceHeight - 1) / kSliceHeight;
    for (int64_t index = 0; index < sliceCount; ++index) {
        const int64_t top = index * kSliceHeight;
        const PixelRect rect{0, top, width, std::min(kSliceHeight, height - top)};
        std::optional<RasterSlice> slice = block(rect);
        if (!slice) {
            writer.abandon();
            return false;
        }
        if (!writer.addSlice(*slice)) {
            writer.abandon();
            return false;
        }
    }
    return writer.commit();
}

// Both passes call the same block. When the alpha pass fails, the colour file stays in place
// because the first call already committed it.
bool VQStreamingPNGWriter::writeSplittedPNG(const std::filesystem::path& colorPath,
                                            const std::filesystem::path& alphaPath, PixelSizeRequest size,
                                            const RenderingBlock& block) {
    if (!writePNG(colorPath, size, PNGColorType::rgb, block)) return false;
    return writePNG(alphaPath, size, PNGColorType::grey, block);
}

bool VQStreamingPNGWriter::addSlice(const RasterSlice& slice) {
    // A failed writer has already logged its error and cleaned up, so later slices are dropped.
    if (m_state == State::failed || m_state == State::finished) return false;
    // The stride check keeps row reads within the rows the slice declares: each row must hold at
    // least width * components bytes.
    if (slice.width != m_width || slice.height <= 0 || slice.bytes == nullptr ||
        (slice.componentsPerPixel != 4 && slice.componentsPerPixel != 1) ||
        slice.stride < slice.width * slice.componentsPerPixel) {
        log::error("PNG slice of {}x{} with {} components does not fit an image {} pixels wide", slice.width,
                   slice.height, slice.componentsPerPixel, m_width);
        m_state = State::failed;
        return false;
    }
    // A grey image takes either slice form. A colour image needs the four-component form because
    // it reads B, G, R and A.
    if (m_colorType != PNGColorType::grey && slice.componentsPerPixel != 4) {
        log::error("A colour PNG needs slices with four components");
        m_state = State::failed;
        return false;
    }

    // The file and the deflate stream are opened only with the first slice, so a write that never
    // receives a slice leaves no file.
    if (m_currentSliceNumber == 0) {
        if (!initFileHandles()) {
            m_state = State::failed;
            return false;
        }
        m_stream = z_stream{};
        m_currentOut = 0;
        const int status = deflateInit(&m_stream, Z_DEFAULT_COMPRESSION);
        if (status != Z_OK) {
            log::error("!!!! could not init deflate, reason {}", status);
            m_state = State::failed;
            return false;
        }
        m_streamStarted = true;
    }

    const int sourceComponents = slice.componentsPerPixel;
    const size_t outputComponents = m_colorType == PNGColorType::rgbWithAlpha ? 4
                                    : m_colorType == PNGColorType::rgb        ? 3
                                                                              : 1;
    // Each row is one filter byte followed by its pixels, so width 100 in RGB gives 301 bytes.
    m_row.resize(1 + static_cast<size_t>(m_width) * outputComponents);
    const auto& table = unpremultiplyTable().values;

    for (int64_t r = 0; r < slice.height; ++r) {
        const uint8_t* source = slice.bytes + r * slice.stride;
        uint8_t* out = m_row.data();
        *out++ = 0;  // Filter type None.
        if (m_colorType == PNGColorType::grey) {
            if (sourceComponents == 1) {
                std::memcpy(out, source, static_cast<size_t>(m_width));
            } else {
                // The alpha form of a colour slice: its alpha byte as grey.
                for (int64_t j = 0; j < m_width; ++j) out[j] = source[j * 4 + 3];
            }
        } else {
            // Bytes are reordered from B, G, R to R, G, B, and each one is un-premultiplied
            // through the table row for that pixel's alpha.
            const bool withAlpha = m_colorType == PNGColorType::rgbWithAlpha;
            for (int64_t j = 0; j < m_width; ++j) {
                const uint8_t* pixel = source + j * 4;
                const uint8_t alpha = pixel[3];
                const auto& scale = table[alpha];
                *out++ = scale[pixel[2]];
                *out++ = scale[pixel[1]];
                *out++ = scale[pixel[0]];
                if (withAlpha) *out++ = alpha;
            }
        }

        // Every row goes into the same deflate stream, and all the IDAT chunks together make up
        // one zlib stream.
        m_stream.next_in = m_row.data();
        m_stream.avail_in = static_cast<uInt>(m_row.size());
        if (!deflateInto(Z_NO_FLUSH)) {
            m_state = State::failed;
            return false;
        }
        // Once at least kChunkThreshold compressed bytes are waiting, they leave as one IDAT
        // chunk, so chunk sizes grow in steps of whole rows.
        if (m_stream.total_out - m_currentOut >= kChunkThreshold && !flushPending()) {
            m_state = State::failed;
            return false;
        }
    }
    ++m_currentSliceNumber;
    return true;
}

// Bytes not yet flushed sit at the front of m_compressedData, counted by total_out since the last
// flush, and deflate appends after them. The buffer grows by kOutputBufferStep whenever it is
// full.
bool VQStreamingPNGWriter::deflateInto(int flush) {
    for (;;) {
        const size_t pending = m_stream.total_out - m_currentOut;
        if (m_compressedData.empty()) m_compressedData.resize(kOutputBufferStep);
        if (pending >= m_compressedData.size()) m_compressedData.resize(m_compressedData.size() + kOutputBufferStep);
        m_stream.next_out = m_compressedData.data() + pending;
        m_stream.avail_out = static_cast<uInt>(m_compressedData.size() - pending);
        const int status = deflate(&m_stream, flush);
        if (status == Z_STREAM_ERROR) {
            log::error("PNG deflate failed for {}", m_destinationPath.string());
            return false;
        }
        // Z_FINISH must be repeated until deflate reports Z_STREAM_END. Each round frees output
        // space through the resize above.
        if (flush == Z_FINISH) {
            if (status == Z_STREAM_END) return true;
            continue;
        }
        // When deflate has consumed all input and still has room left, it holds no more output for
        // this call.
        if (m_stream.avail_out > 0 && m_stream.avail_in == 0) return true;
    }
}

bool VQStreamingPNGWriter::flushPending() {
    const size_t pending = m_stream.total_out - m_currentOut;
    // pending may be below kChunkThreshold here when finalizePNGStream sends the final chunk.
    const bool written = writePNGChunk("IDAT", std::span<const uint8_t>(m_compressedData.data(), pending));
    m_currentOut = m_stream.total_out;
    // Dropping the buffer keeps memory at one output buffer however large the image grows.
    std::vector<uint8_t>().swap(m_compressedData);
    return written;
}

bool VQStreamingPNGWriter::initFileHandles() {
    // mkstemp replaces the trailing XXXXXX in place and opens the file exclusively. Keeping it in
    // the destination's directory lets the final rename stay within one filesystem.
    std::string pattern = m_destinationPath.string() + ".partial-XXXXXX";
    m_destinationFileHandle = mkstemp(pattern.data());
    if (m_destinationFileHandle < 0) {
        log::error("Could not create {}: {}", pattern, std::strerror(errno));
        return false;
    }
    m_temporaryPath = pattern;
    // The state becomes open before the header is written, so abandon still finds and removes the
    // file if the header write fails.
    m_state = State::open;

    if (!writeBytes(kSignature)) return false;
    std::vector<uint8_t> header;
    appendBigEndian(header, static_cast<uint32_t>(m_width));
    appendBigEndian(header, static_cast<uint32_t>(m_height));
    header.push_back(8);  // Bit depth.
    // The enumerator values are the PNG colour-type codes written into the IHDR.
    header.push_back(static_cast<uint8_t>(m_colorType));
    header.push_back(0);  // Compression method.
    header.push_back(0);  // Filter method.
    header.push_back(0);  // Interlace method.
    return writePNGChunk("IHDR", header);
}

bool VQStreamingPNGWriter::writeBytes(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        // write may accept fewer bytes than asked for; the loop continues with the rest, and calls
        // interrupted by a signal are retried.
        const ssize_t written = ::write(m_destinationFileHandle, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            log::error("Could not write {}: {}", m_temporaryPath.string(), std::strerror(errno));
            return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(written));
    }
    return true;
}

bool VQStreamingPNGWriter::writePNGChunk(const char type[4], std::span<const uint8_t> data) {
    std::vector<uint8_t> chunk;
    // A chunk is 4 bytes of length, 4 bytes of type, the data and then 4 bytes of CRC.
    chunk.reserve(12 + data.size());
    appendBigEndian(chunk, static_cast<uint32_t>(data.size()));
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    // The CRC covers the type and the data but not the length field.
    const uint32_t crc = crc32ForData(std::span<const uint8_t>(chunk.data() + 4, chunk.size() - 4));
    appendBigEndian(chunk, crc);
    return writeBytes(chunk);
}

bool VQStreamingPNGWriter::finalizePNGStream() {
    m_stream.next_in = nullptr;
    m_stream.avail_in = 0;
    if (!deflateInto(Z_FINISH)) return false;
    if (!flushPending()) return false;
    deflateEnd(&m_stream);
    m_streamStarted = false;
    // IEND is an empty chunk that marks the end of the file.
    if (!writePNGChunk("IEND", {})) return false;
    // Every byte already went to the kernel with write(2); no fsync: the files are caches in the
    // temporary directory, valid only while this process's render cache names them, so surviving a
    // power cut buys nothing and a sync would cost a disk round trip per render.
    const int closed = ::close(m_destinationFileHandle);
    m_destinationFileHandle = -1;
    if (closed != 0) {
        log::error("Could not close {}: {}", m_temporaryPath.string(), std::strerror(errno));
        return false;
    }
    return true;
}

bool VQStreamingPNGWriter::commit() {
    // This is also the outcome for a zero-height image.
    if (m_state == State::created) return true;  // No slice: no file, nothing failed.
    if (m_state != State::open) {
        abandon();
        return false;
    }
    if (!finalizePNGStream()) {
        abandon();
        return false;
    }
    std::error_code error;
    // The rename replaces any existing file at the destination in one step.
    std::filesystem::rename(m_temporaryPath, m_destinationPath, error);
    if (error) {
        log::error("Could not move {} into place: {}", m_destinationPath.string(), error.message());
        abandon();
        return false;
    }
    // Clearing the path keeps the destructor's abandon from deleting the file that is now in
    // place.
    m_temporaryPath.clear();
    m_state = State::finished;
    return true;
}

// Safe to call repeatedly: each resource is released only if it is still held, and a finished
// writer keeps its state.
void VQStreamingPNGWriter::abandon() {
    if (m_streamStarted) {
        deflateEnd(&m_stream);
        m_streamStarted = false;
    }
    if (m_destinationFileHandle >= 0) {
        ::close(m_destinationFileHandle);
        m_destinationFileHandle = -1;
    }
    if (!m_temporaryPath.empty()) {
        std::error_code ignored;
        std::filesystem::remove(m_temporaryPath, ignored);
        m_temporaryPath.clear();
    }
    if (m_state != State::finished) m_state = State::failed;
    std::vector<uint8_t>().swap(m_compressedData);
}

}  // namespace pp
