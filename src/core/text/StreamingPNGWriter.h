#pragma once

// Writes a PNG file whose pixels arrive in horizontal slices of 20 rows. Each slice is converted,
// filtered and deflated as soon as it arrives and the compressed data goes to the file in IDAT
// chunks of at least 32768 bytes, so memory holds one slice, one row and one output buffer whatever
// the image size.
//
// The file is written under a temporary name next to the destination and renamed into place only
// when it is complete: a failed or aborted write never leaves a file at the destination.
//
// A writer is used by one thread from start to end; the class operations may be called from any
// thread, and the rendering block runs synchronously on the calling thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <zlib.h>

namespace pp {

// A rectangle in pixels of the whole image, y counted from the top.
struct PixelRect {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const PixelRect&) const = default;
};

// Width and height in pixels as requested (rounded by the writer).
struct PixelSizeRequest {
    double width = 0;
    double height = 0;
};

// One slice as the rendering block hands it over. With four components per pixel the bytes are
// B, G, R, A with premultiplied alpha (Cairo's ARGB32 on a little-endian machine); with one
// component each byte is an alpha value. Rows may be padded: `stride` is the distance between rows.
struct RasterSlice {
    int64_t width = 0;
    int64_t height = 0;
    int64_t stride = 0;
    int componentsPerPixel = 4;
    const uint8_t* bytes = nullptr;
    // Keeps the storage of `bytes` alive while the writer converts the slice.
    std::shared_ptr<const void> owner;
};

// Returns the slice for exactly the given rectangle, or none to abort the write.
using RenderingBlock = std::function<std::optional<RasterSlice>(const PixelRect&)>;

enum class PNGColorType : uint8_t { grey = 0, rgb = 2, rgbWithAlpha = 6 };

class VQStreamingPNGWriter {
public:
    static constexpr int64_t kSliceHeight = 20;
    static constexpr size_t kOutputBufferStep = 16384;
    static constexpr size_t kChunkThreshold = 32768;

    // Colour type 6 (RGB with alpha).
    static bool writePNG(const std::filesystem::path& path, PixelSizeRequest size, const RenderingBlock& block);
    static bool writePNG(const std::filesystem::path& path, PixelSizeRequest size, PNGColorType colorType,
                         const RenderingBlock& block);
    // Writes the colour file (type 2) and, only when that succeeded, the alpha file (type 0) from a
    // second full pass of the block. True only when both files were written.
    static bool writeSplittedPNG(const std::filesystem::path& colorPath, const std::filesystem::path& alphaPath,
                                 PixelSizeRequest size, const RenderingBlock& block);

    // PNG CRC-32 over the bytes (table-driven, reflected polynomial 0xEDB88320).
    static uint32_t crc32ForData(std::span<const uint8_t> bytes);
    static uint32_t crc32Update(uint32_t crc, std::span<const uint8_t> bytes);

    ~VQStreamingPNGWriter();
    VQStreamingPNGWriter(const VQStreamingPNGWriter&) = delete;
    VQStreamingPNGWriter& operator=(const VQStreamingPNGWriter&) = delete;

private:
    VQStreamingPNGWriter(std::filesystem::path path, PNGColorType colorType, int64_t width, int64_t height);

    enum class State { created, open, finished, failed };

    bool addSlice(const RasterSlice& slice);
    // Finishes the file when one was opened and moves it into place. False when anything failed.
    bool commit();
    // Drops the partial file, if any.
    void abandon();
    bool initFileHandles();
    bool writePNGChunk(const char type[4], std::span<const uint8_t> data);
    bool writeBytes(std::span<const uint8_t> bytes);
    bool deflateInto(int flush);
    bool flushPending();
    bool finalizePNGStream();

    std::filesystem::path m_destinationPath;
    std::filesystem::path m_temporaryPath;
    int m_destinationFileHandle = -1;
    PNGColorType m_colorType;
    int64_t m_width;
    int64_t m_height;
    uint64_t m_currentSliceNumber = 0;
    std::vector<uint8_t> m_compressedData;
    uint64_t m_currentOut = 0;
    z_stream m_stream{};
    bool m_streamStarted = false;
    State m_state = State::created;
    std::vector<uint8_t> m_row;
};

}  // namespace pp
