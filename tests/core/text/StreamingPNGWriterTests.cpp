/*
 * Checks the streaming PNG writer against independent readers. libpng decodes each output, and
 * readChunks walks the chunk layout and verifies every CRC with zlib. PatternSource supplies
 * deterministic premultiplied slices and logs each rectangle it is asked for. The tests cover
 * slice heights and the rounding of fractional sizes, unpremultiplication, IDAT splitting, split
 * colour and alpha files, and aborted, refused or failing writes that must leave neither a file
 * nor a temporary behind. Expected pixels always come from PatternSource::pixel, so the source and
 * the comparisons must stay in step.
 */
#include "core/text/PngTestSupport.h"
#include "core/text/StreamingPNGWriter.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <zlib.h>

#include <csignal>
#include <fstream>
#include <random>

namespace pp {
namespace {

using Decoded = test::DecodedImage;

// Returns nullopt when libpng rejects the file, so callers can assert on the result directly.
std::optional<Decoded> decodeWithLibpng(const std::filesystem::path& path) {
    return test::decodePNG(path);
}

// One chunk as read from disk: its declared data length, its four-letter type, and whether the
// stored CRC agrees with zlib's.
struct Chunk {
    std::string type;
    uint32_t length = 0;
    bool crcMatches = false;
};

// Parses the bytes after the 8-byte signature as a chain of chunks. Each chunk costs 12 bytes
// beyond its data (length, type and CRC), so a 13-byte IHDR moves the offset from 8 to 33.
std::vector<Chunk> readChunks(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Chunk> chunks;
    size_t offset = 8;
    // Reads a big-endian 32-bit value, the byte order PNG uses for lengths and CRCs.
    auto be32 = [&](size_t at) {
        return (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) | (uint32_t(bytes[at + 2]) << 8) |
               uint32_t(bytes[at + 3]);
    };
    while (offset + 12 <= bytes.size()) {
        Chunk chunk;
        chunk.length = be32(offset);
        chunk.type.assign(reinterpret_cast<const char*>(&bytes[offset + 4]), 4);
        // zlib's own CRC-32 is the independent reference for the writer's table.
        const uLong crc = crc32(0L, &bytes[offset + 4], 4 + chunk.length);
        // The CRC covers the type and the data but not the length field, so it starts at offset +
        // 4 and is stored right after the data.
        chunk.crcMatches = crc == be32(offset + 8 + chunk.length);
        chunks.push_back(chunk);
        offset += 12 + chunk.length;
    }
    // Ending exactly at the file size shows that the lengths chain with no trailing or truncated
    // bytes.
    EXPECT_EQ(offset, bytes.size());
    return chunks;
}

// A slice source with a deterministic premultiplied pattern; records the rectangles asked for.
struct PatternSource {
    // seed varies the pattern. noisy switches to a mixing hash whose output compresses poorly,
    // which makes the encoded data large.
    explicit PatternSource(uint32_t seed = 1, bool noisy = false) : seed(seed), noisy(noisy) {}
    uint32_t seed;
    bool noisy;
    // Every rectangle passed to block(), in call order. The tests read it to check how many slices
    // were asked for and where they lie.
    std::vector<PixelRect> requested;

    // Premultiplied B, G, R, A of whole-image pixel (x, y).
    std::array<uint8_t, 4> pixel(int64_t x, int64_t y) const {
        // The noisy hash is computed first and is overwritten on the next line unless noisy is
        // set.
        uint32_t h = static_cast<uint32_t>(x * 73856093u ^ y * 19349663u ^ seed * 83492791u);
        if (!noisy) h = static_cast<uint32_t>((x * 7 + y * 13 + seed) * 2654435761u);
        // A quarter of the possible high bytes give alpha 0. The rest are forced odd, so alpha is
        // never 0 for them.
        const uint8_t alpha = static_cast<uint8_t>((h >> 24) % 4 == 0 ? 0 : (h >> 24) | 1);
        // Integer division truncates, so the stored colour is lossy. Expected output is therefore
        // derived from these stored values through unpremultiplied, never from the hash bytes.
        auto premultiplied = [&](uint8_t value) { return static_cast<uint8_t>(value * alpha / 255); };
        return {premultiplied(uint8_t(h)), premultiplied(uint8_t(h >> 8)), premultiplied(uint8_t(h >> 16)), alpha};
    }

    // The returned block captures this, so the PatternSource must outlive every call to it.
    RenderingBlock block() {
        return [this](const PixelRect& rect) -> std::optional<RasterSlice> {
            requested.push_back(rect);
            // Rows padded by 12 bytes to prove the stride is honoured.
            const int64_t stride = rect.width * 4 + 12;
            // The padding bytes hold 0xEE. Reading them as pixel data would show up as mismatches.
            auto storage = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(stride * rect.height), 0xEE);
            for (int64_t y = 0; y < rect.height; ++y) {
                for (int64_t x = 0; x < rect.width; ++x) {
                    // Pixels are taken at column x, not rect.x + x, because every slice is
                    // expected to start at column 0.
                    const auto p = pixel(x, rect.y + y);
                    std::copy(p.begin(), p.end(), storage->begin() + y * stride + x * 4);
                }
            }
            // The shared storage travels inside the slice and keeps the buffer alive after the
            // lambda returns.
            return RasterSlice{rect.width, rect.height, stride, 4, storage->data(), storage};
        };
    }
};

// Reverses premultiplication with rounding and a clamp at 255. For example, 64 at alpha 128 gives
// 127.5, which rounds to 128, and 200 at alpha 100 gives 510, which clamps to 255. Alpha 0 returns
// the value unchanged, and that value is 0 for any premultiplied input.
uint8_t unpremultiplied(uint8_t value, uint8_t alpha) {
    if (alpha == 0) return value;
    return static_cast<uint8_t>(std::min(255.0f, std::roundf(static_cast<float>(value * (255.0 / alpha)))));
}

// Each test gets its own temporary directory, so file names can repeat across tests.
class StreamingPNGWriterTest : public ::testing::Test {
protected:
    test::TemporaryDirectory directory;
    std::filesystem::path file(const std::string& name) const { return directory.path() / name; }
};

// Each case gives a requested size in fractional pixels, the rounded size expected and the slice
// heights. Slices are at most 20 rows, so 45 rows become 20, 20 and 5. Halves round up in every
// case shown: 2.5 by 59.5 gives 3 by 60.
TEST_F(StreamingPNGWriterTest, SizesDecodeWithLibpngAndSliceAsSpecified) {
    struct Case {
        double width, height;
        int64_t expectedWidth, expectedHeight;
        std::vector<int64_t> sliceHeights;
    };
    const std::vector<Case> cases = {
        {1, 1, 1, 1, {1}},
        {7, 19, 7, 19, {19}},
        {5, 20, 5, 20, {20}},
        {9, 21, 9, 21, {20, 1}},
        {33, 40, 33, 40, {20, 20}},
        {17, 45, 17, 45, {20, 20, 5}},
        {100.5, 19.4, 101, 19, {19}},
        {2.5, 59.5, 3, 60, {20, 20, 20}},
        {641, 203, 641, 203, {20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        PatternSource source;
        const auto path = file("pattern.png");
        ASSERT_TRUE(VQStreamingPNGWriter::writePNG(path, {c.width, c.height}, source.block()));

        std::vector<int64_t> heights;
        int64_t nextRow = 0;
        // Slices must be full width and contiguous, each starting at the row where the previous
        // one ended.
        for (const auto& rect : source.requested) {
            EXPECT_EQ(rect.x, 0);
            EXPECT_EQ(rect.y, nextRow);
            EXPECT_EQ(rect.width, c.expectedWidth);
            heights.push_back(rect.height);
            nextRow += rect.height;
        }
        EXPECT_EQ(heights, c.sliceHeights);

        const auto decoded = decodeWithLibpng(path);
        ASSERT_TRUE(decoded);
        ASSERT_EQ(decoded->width, c.expectedWidth);
        ASSERT_EQ(decoded->height, c.expectedHeight);
        int mismatches = 0;
        for (int64_t y = 0; y < decoded->height; ++y) {
            for (int64_t x = 0; x < decoded->width; ++x) {
                const auto p = source.pixel(x, y);
                const uint8_t* out = &decoded->rgba[(y * decoded->width + x) * 4];
                // Decoded data is R, G, B, A while the source is B, G, R, A, hence the swapped
                // indices 2 and 0.
                const std::array<uint8_t, 4> expected = {unpremultiplied(p[2], p[3]), unpremultiplied(p[1], p[3]),
                                                         unpremultiplied(p[0], p[3]), p[3]};
                if (!std::equal(expected.begin(), expected.end(), out)) ++mismatches;
            }
        }
        EXPECT_EQ(mismatches, 0);

        const auto chunks = readChunks(path);
        // At least IHDR, one IDAT and IEND must be present.
        ASSERT_GE(chunks.size(), 3u);
        EXPECT_EQ(chunks.front().type, "IHDR");
        EXPECT_EQ(chunks.back().type, "IEND");
        for (const auto& chunk : chunks) EXPECT_TRUE(chunk.crcMatches) << chunk.type;
    }
}

// The five pixels cover half alpha, full transparency, opaque white, a tiny alpha that scales 1,
// 2, 3 up to 85, 170, 255, and a blue of 510 that is clamped to 255.
TEST_F(StreamingPNGWriterTest, PremultipliedPixelsAreUnpremultiplied) {
    // B, G, R, A words as Cairo lays them out.
    const std::vector<std::array<uint8_t, 4>> input = {
        {64, 32, 16, 128}, {0, 0, 0, 0}, {255, 255, 255, 255}, {1, 2, 3, 3}, {200, 10, 10, 100}};
    const std::vector<std::array<uint8_t, 4>> expected = {
        {32, 64, 128, 128}, {0, 0, 0, 0}, {255, 255, 255, 255}, {255, 170, 85, 3}, {26, 26, 255, 100}};
    auto block = [&](const PixelRect& rect) -> std::optional<RasterSlice> {
        auto storage = std::make_shared<std::vector<uint8_t>>();
        for (const auto& p : input) storage->insert(storage->end(), p.begin(), p.end());
        // The block ignores the rectangle's position and returns the same single row. Its stride
        // equals the 20 bytes of the row.
        return RasterSlice{rect.width, 1, static_cast<int64_t>(storage->size()), 4, storage->data(), storage};
    };
    const auto path = file("pixels.png");
    ASSERT_TRUE(VQStreamingPNGWriter::writePNG(path, {double(input.size()), 1}, block));
    const auto decoded = decodeWithLibpng(path);
    ASSERT_TRUE(decoded);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::vector<uint8_t>(decoded->rgba.begin() + i * 4, decoded->rgba.begin() + i * 4 + 4),
                  std::vector<uint8_t>(expected[i].begin(), expected[i].end()));
    }
}

// Noisy 700 by 333 pixels give enough compressed data that at least three IDAT chunks are
// required. Every chunk but the last must hold at least 32768 bytes.
TEST_F(StreamingPNGWriterTest, LargeImageSplitsIntoIdatChunksOfAtLeast32KiB) {
    PatternSource source(7, /*noisy=*/true);
    const auto path = file("large.png");
    ASSERT_TRUE(VQStreamingPNGWriter::writePNG(path, {700, 333}, source.block()));
    const auto chunks = readChunks(path);
    std::vector<Chunk> idats;
    for (const auto& chunk : chunks) {
        if (chunk.type == "IDAT") idats.push_back(chunk);
    }
    ASSERT_GE(idats.size(), 3u);
    for (size_t i = 0; i + 1 < idats.size(); ++i) EXPECT_GE(idats[i].length, 32768u) << i;
    EXPECT_GT(idats.back().length, 0u);
    ASSERT_TRUE(decodeWithLibpng(path));
}

TEST_F(StreamingPNGWriterTest, ColourAndAlphaSplitFiles) {
    // Seed 3 with the smooth pattern. 23 by 41 pixels makes the last slice a single row.
    PatternSource source(3);
    const auto colorPath = file("color.png");
    const auto alphaPath = file("alpha.png");
    ASSERT_TRUE(VQStreamingPNGWriter::writeSplittedPNG(colorPath, alphaPath, {23, 41}, source.block()));
    // 41 rows split into 20, 20 and 1, and the block runs once for the colour file and once for
    // the alpha file.
    EXPECT_EQ(source.requested.size(), 6u);  // Two full passes of three slices.

    const auto color = decodeWithLibpng(colorPath);
    const auto alpha = decodeWithLibpng(alphaPath);
    ASSERT_TRUE(color && alpha);
    std::ifstream colorIn(colorPath, std::ios::binary), alphaIn(alphaPath, std::ios::binary);
    // The colour type is byte 25: 8 signature bytes, then 8 bytes of chunk length and type, then
    // width, height and bit depth take 9 more. Type 2 is truecolour RGB and type 0 is greyscale.
    char colorHeader[26], alphaHeader[26];
    colorIn.read(colorHeader, 26);
    alphaIn.read(alphaHeader, 26);
    EXPECT_EQ(colorHeader[25], 2);
    EXPECT_EQ(alphaHeader[25], 0);
    int mismatches = 0;
    for (int64_t y = 0; y < 41; ++y) {
        for (int64_t x = 0; x < 23; ++x) {
            const auto p = source.pixel(x, y);
            const uint8_t* c = &color->rgba[(y * 23 + x) * 4];
            const uint8_t* a = &alpha->rgba[(y * 23 + x) * 4];
            // libpng adds opaque alpha to the RGB file and expands the grey file into equal R, G
            // and B, so the grey must equal the source alpha.
            if (c[0] != unpremultiplied(p[2], p[3]) || c[1] != unpremultiplied(p[1], p[3]) ||
                c[2] != unpremultiplied(p[0], p[3]) || c[3] != 255 || a[0] != p[3] || a[1] != p[3] || a[3] != 255)
                ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0);

    // A colour pass that fails leaves the alpha file alone.
    const auto untouched = file("untouched-alpha.png");
    // The block refuses the very first slice, so the colour pass fails before the alpha pass would
    // begin.
    auto failing = [](const PixelRect&) -> std::optional<RasterSlice> { return std::nullopt; };
    EXPECT_FALSE(VQStreamingPNGWriter::writeSplittedPNG(file("c2.png"), untouched, {5, 5}, failing));
    EXPECT_FALSE(std::filesystem::exists(untouched));
    EXPECT_FALSE(std::filesystem::exists(file("c2.png")));
}

TEST_F(StreamingPNGWriterTest, AbortsAndFailuresLeaveNoFile) {
    // Height 0: no slices, no file, success.
    PatternSource empty;
    // Zero rows counts as success, yet the block is never called and nothing is created.
    EXPECT_TRUE(VQStreamingPNGWriter::writePNG(file("empty.png"), {10, 0}, empty.block()));
    EXPECT_TRUE(empty.requested.empty());
    EXPECT_FALSE(std::filesystem::exists(file("empty.png")));

    // An empty RenderingBlock is refused outright.
    EXPECT_FALSE(VQStreamingPNGWriter::writePNG(file("noblock.png"), {10, 10}, RenderingBlock()));

    // Abort on the first and on a later slice: failure, and nothing at the destination.
    for (int failAt : {0, 2}) {
        SCOPED_TRACE(failAt);
        PatternSource source;
        auto inner = source.block();
        int calls = 0;
        auto block = [&](const PixelRect& rect) -> std::optional<RasterSlice> {
            // calls is compared before it is incremented, so failAt 0 refuses the first of the
            // five slices and failAt 2 the third.
            if (calls++ == failAt) return std::nullopt;
            return inner(rect);
        };
        EXPECT_FALSE(VQStreamingPNGWriter::writePNG(file("aborted.png"), {10, 100}, block));
        EXPECT_FALSE(std::filesystem::exists(file("aborted.png")));
    }

    // A slice of the wrong width is refused.
    auto narrow = [](const PixelRect& rect) -> std::optional<RasterSlice> {
        // Static storage outlives the slice, so no owner is passed.
        static const std::vector<uint8_t> bytes(4 * 4 * 20);
        // Width 4 against an image 10 wide. The stride of 16 bytes matches the narrow width.
        return RasterSlice{4, rect.height, 16, 4, bytes.data(), nullptr};
    };
    EXPECT_FALSE(VQStreamingPNGWriter::writePNG(file("narrow.png"), {10, 10}, narrow));

    // A directory that does not exist cannot be written.
    PatternSource source;
    // The parent directory is never created, so opening the destination fails.
    EXPECT_FALSE(VQStreamingPNGWriter::writePNG(directory.path() / "missing" / "x.png", {4, 4}, source.block()));

    // Only temporary files would be left over: there must be none.
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
        // ".partial-" marks the writer's temporary files. Any entry containing it would be a
        // leftover from a failed write.
        EXPECT_EQ(entry.path().string().find(".partial-"), std::string::npos) << entry.path();
    }
}

// The destination is created first with known content, so the test can tell whether a failed write
// replaced it.
TEST_F(StreamingPNGWriterTest, FullDiskReportsFailureAndKeepsThePreviousFile) {
    const auto path = file("full.png");
    {
        std::ofstream previous(path);
        previous << "previous";
    }
    // A file size limit stands in for a full disk: writes past it fail with EFBIG.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    // 40000 bytes is far below the 640000 raw bytes of a 400 by 400 RGBA image, and the noisy
    // pixels keep the compressed output from fitting under it.
    limited.rlim_cur = 40000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    PatternSource source(11, /*noisy=*/true);
    const bool written = VQStreamingPNGWriter::writePNG(path, {400, 400}, source.block());
    // The limit and the signal handler are restored before any check, so later file work in this
    // process is not capped.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(written);
    std::ifstream in(path);
    std::string content;
    in >> content;
    // The failed write left the old content in place.
    EXPECT_EQ(content, "previous");
    // Only the original file remains, so no temporary was left behind.
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
        EXPECT_EQ(entry.path().filename(), "full.png");
    }
}

// The IEND CRC appears at the end of every PNG. 0xCBF43926 is the standard CRC-32 check value for
// the ASCII digits 1 to 9.
TEST(StreamingPNGWriterCrc, MatchesKnownValues) {
    const std::string iend = "IEND";
    EXPECT_EQ(VQStreamingPNGWriter::crc32ForData(
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(iend.data()), iend.size())),
              0xAE426082u);
    const std::string check = "123456789";
    EXPECT_EQ(VQStreamingPNGWriter::crc32ForData(
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(check.data()), check.size())),
              0xCBF43926u);
}

}  // namespace
}  // namespace pp
