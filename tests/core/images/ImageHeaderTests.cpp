// Picture headers as a listing reads them: JPEG headers are read straight from the file, and every
// file must come out exactly as libvips reads it (pixel size, EXIF orientation, capture date),
// including the odd ones that are handed on to libvips.

#include "core/images/ImageCodecs.h"

#include "TestImages.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pp {
namespace {

// What libvips alone reads from the file's header, in the same terms.
std::optional<codecs::ImageProperties> propertiesFromVips(const std::filesystem::path& file) {
    try {
        auto image = vips::VImage::new_from_file(file.c_str(), vips::VImage::option()->set("access", "sequential"));
        codecs::ImageProperties properties;
        properties.width = image.width();
        properties.height = image.height();
        if (image.get_typeof("orientation")) properties.orientation = image.get_int("orientation");
        if (image.get_typeof("exif-ifd2-DateTimeOriginal")) {
            properties.exifDateTimeOriginal = image.get_string("exif-ifd2-DateTimeOriginal");
        }
        return properties;
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

// The capture date as both readers give it: libvips appends a description after the value.
std::optional<std::string> dateOf(const std::optional<codecs::ImageProperties>& properties) {
    if (!properties || !properties->exifDateTimeOriginal) return std::nullopt;
    return properties->exifDateTimeOriginal->substr(0, 19);
}

void put16(std::string& out, unsigned value, bool little) {
    const char bytes[2] = {static_cast<char>(little ? value & 0xFF : value >> 8),
                           static_cast<char>(little ? value >> 8 : value & 0xFF)};
    out.append(bytes, 2);
}

void put32(std::string& out, uint32_t value, bool little) {
    for (int i = 0; i < 4; ++i) {
        const int shift = little ? 8 * i : 8 * (3 - i);
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

// An EXIF block written by hand: the orientation (type SHORT, or `orientationType`) in the first
// directory, and the capture date in the EXIF directory when given.
std::string exifBlock(bool little, std::optional<int> orientation, std::optional<std::string> date,
                      unsigned orientationType = 3) {
    std::string tiff = little ? "II" : "MM";
    put16(tiff, 42, little);
    put32(tiff, 8, little);
    const unsigned firstCount = (orientation ? 1 : 0) + (date ? 1 : 0);
    const uint32_t exifDirectory = 8 + 2 + 12 * firstCount + 4;
    put16(tiff, firstCount, little);
    if (orientation) {
        put16(tiff, 0x0112, little);
        put16(tiff, orientationType, little);
        put32(tiff, 1, little);
        put16(tiff, static_cast<unsigned>(*orientation), little);
        put16(tiff, 0, little);
    }
    if (date) {
        put16(tiff, 0x8769, little);
        put16(tiff, 4, little);
        put32(tiff, 1, little);
        put32(tiff, exifDirectory, little);
    }
    put32(tiff, 0, little);
    if (date) {
        put16(tiff, 1, little);
        put16(tiff, 0x9003, little);
        put16(tiff, 2, little);
        put32(tiff, static_cast<uint32_t>(date->size() + 1), little);
        put32(tiff, exifDirectory + 2 + 12 + 4, little);
        put32(tiff, 0, little);
        tiff += *date;
        tiff += '\0';
    }
    return "Exif" + std::string(2, '\0') + tiff;
}

// A JPEG without EXIF with the given APP1 payloads inserted right after its start marker.
std::string withApp1(const std::string& jpeg, const std::vector<std::string>& payloads) {
    std::string segments;
    for (const auto& payload : payloads) {
        const size_t length = payload.size() + 2;
        segments += "\xFF\xE1";
        segments += static_cast<char>(length >> 8);
        segments += static_cast<char>(length & 0xFF);
        segments += payload;
    }
    return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

TEST(ImageHeaderTest, EveryJpegReadsAsLibvipsReadsIt) {
    test::TemporaryDirectory directory;
    const auto& folder = directory.path();
    // No metadata at all (libvips otherwise writes an EXIF block of its own).
    const auto plain = folder / "plain.jpg";
    test::gradient(300, 200).jpegsave(plain.c_str(), vips::VImage::option()->set("strip", true));
    const std::string plainBytes = test::readBytes(plain);

    struct Case {
        std::string name;
        std::string bytes;
    };
    std::vector<Case> cases;
    auto written = [&](const std::string& name, auto&& write) {
        write(folder / name);
        cases.push_back({name, test::readBytes(folder / name)});
    };
    written("plain.jpg", [&](const auto&) {});
    written("vips-exif.jpg", [&](const auto& file) { test::writeJpeg(file, 300, 200); });
    for (int orientation : {1, 6, 8}) {
        written("turned" + std::to_string(orientation) + ".jpg",
                [&](const auto& file) { test::writeJpeg(file, 320, 240, orientation, "2024:05:17 10:21:33"); });
    }
    written("undated.jpg", [&](const auto& file) { test::writeJpeg(file, 321, 241, 6); });
    written("progressive.jpg", [&](const auto& file) {
        test::gradient(400, 300).jpegsave(file.c_str(), vips::VImage::option()->set("interlace", true));
    });
    written("grey.jpg", [&](const auto& file) { test::gradient(123, 45).extract_band(0).jpegsave(file.c_str()); });
    for (bool little : {true, false}) {
        const std::string order = little ? "intel" : "motorola";
        cases.push_back({order + ".jpg", withApp1(plainBytes, {exifBlock(little, 6, "2019:01:02 03:04:05")})});
        cases.push_back(
            {order + "-date-only.jpg", withApp1(plainBytes, {exifBlock(little, std::nullopt, "2019:01:02 03:04:05")})});
        cases.push_back({order + "-orientation0.jpg", withApp1(plainBytes, {exifBlock(little, 0, std::nullopt)})});
        cases.push_back({order + "-orientation9.jpg", withApp1(plainBytes, {exifBlock(little, 9, std::nullopt)})});
    }
    // Handed on to libvips: an orientation of another type, a short date, two EXIF blocks, EXIF
    // that does not parse, XMP beside EXIF.
    cases.push_back({"orientation-long.jpg", withApp1(plainBytes, {exifBlock(true, 6, std::nullopt, 4)})});
    cases.push_back({"short-date.jpg", withApp1(plainBytes, {exifBlock(true, 1, "2019:01")})});
    cases.push_back({"two-blocks.jpg", withApp1(plainBytes, {exifBlock(true, 6, "2019:01:02 03:04:05"),
                                                             exifBlock(false, 8, "2020:01:02 03:04:05")})});
    cases.push_back({"broken-exif.jpg",
                     withApp1(plainBytes, {"Exif" + std::string(2, '\0') + std::string("II*\0\xFF\xFF\xFF\x7F", 8)})});
    cases.push_back({"xmp.jpg", withApp1(plainBytes, {"http://ns.adobe.com/xap/1.0/" + std::string(1, '\0') + "<x/>",
                                                      exifBlock(false, 5, "2018:07:08 09:10:11")})});
    // Unreadable: cut before the scan, cut inside the frame header, no JPEG at all.
    const size_t scan = plainBytes.find("\xFF\xDA");
    ASSERT_NE(scan, std::string::npos);
    cases.push_back({"cut-before-scan.jpg", plainBytes.substr(0, scan)});
    const size_t frame = plainBytes.find("\xFF\xC0");
    ASSERT_NE(frame, std::string::npos);
    cases.push_back({"cut-in-frame.jpg", plainBytes.substr(0, frame + 6)});
    cases.push_back({"not-a-jpeg.jpg", "\xFF\xD8\xFF" + std::string(40, 'x')});

    int readable = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder / ("case-" + c.name);
        test::writeBytes(file, c.bytes);
        const auto ours = codecs::readProperties(file);
        const auto reference = propertiesFromVips(file);
        ASSERT_EQ(ours.has_value(), reference.has_value());
        if (!ours) continue;
        ++readable;
        EXPECT_EQ(ours->width, reference->width);
        EXPECT_EQ(ours->height, reference->height);
        EXPECT_EQ(ours->orientation, reference->orientation);
        EXPECT_EQ(dateOf(ours), dateOf(reference));
        EXPECT_EQ(ours->loader, "jpegload");
    }
    EXPECT_EQ(readable, static_cast<int>(cases.size()) - 3);
    // The hand-made blocks are read at all (not merely refused by both).
    const auto motorola = codecs::readProperties(folder / "case-motorola.jpg");
    ASSERT_TRUE(motorola);
    EXPECT_EQ(motorola->orientation, 6);
    EXPECT_EQ(dateOf(motorola), "2019:01:02 03:04:05");
}

}  // namespace
}  // namespace pp
