#pragma once

// Zip archives written byte by byte, for readers facing hostile ones: any compression method,
// sizes and CRCs that lie, entries that share their data, any file mode.

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace pp::test {

struct RawZipEntry {
    std::string name;
    // What follows the local header: the entry's stored or compressed bytes.
    std::string data;
    uint16_t method = 0;
    uint32_t crc = 0;
    // What the headers claim.
    uint32_t compressedSize = 0;
    uint32_t size = 0;
    uint32_t mode = S_IFREG | 0644;
    // An earlier entry whose local header (and so data) this entry's directory record points at;
    // the names must have the same length.
    int sharesDataOf = -1;
};

inline uint32_t crcOf(std::string_view bytes) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

inline std::string deflatedRaw(std::string_view bytes, int level = Z_BEST_COMPRESSION) {
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    // A copy of the right size: the bound can be far larger than what was written.
    return out.substr(0, stream.total_out);
}

inline RawZipEntry storedEntry(std::string name, std::string content) {
    RawZipEntry entry;
    entry.name = std::move(name);
    entry.crc = crcOf(content);
    entry.size = entry.compressedSize = static_cast<uint32_t>(content.size());
    entry.data = std::move(content);
    return entry;
}

inline RawZipEntry deflatedEntry(std::string name, std::string_view content, int level = Z_BEST_COMPRESSION) {
    RawZipEntry entry;
    entry.name = std::move(name);
    entry.method = Z_DEFLATED;
    entry.crc = crcOf(content);
    entry.size = static_cast<uint32_t>(content.size());
    entry.data = deflatedRaw(content, level);
    entry.compressedSize = static_cast<uint32_t>(entry.data.size());
    return entry;
}

// An entry of `size` copies of `byte`, deflated a megabyte at a time (no buffer of that size is
// held): a real deflate bomb, with true sizes and CRC, about a thousandth of its content's size.
inline RawZipEntry deflatedRun(std::string name, uint32_t size, char byte = '\0', int level = Z_BEST_COMPRESSION) {
    RawZipEntry entry;
    entry.name = std::move(name);
    entry.method = Z_DEFLATED;
    entry.size = size;
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    const std::string chunk(1 << 20, byte);
    std::string out(64 * 1024, '\0');
    uLong crc = crc32(0, nullptr, 0);
    for (uint32_t done = 0; done < size || stream.avail_in > 0;) {
        if (stream.avail_in == 0) {
            const uint32_t count = std::min<uint32_t>(static_cast<uint32_t>(chunk.size()), size - done);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
            stream.avail_in = count;
            crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), count);
            done += count;
        }
        const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            status = deflate(&stream, flush);
            entry.data.append(out.data(), out.size() - stream.avail_out);
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        if (status == Z_STREAM_END) break;
    }
    deflateEnd(&stream);
    entry.crc = static_cast<uint32_t>(crc);
    entry.compressedSize = static_cast<uint32_t>(entry.data.size());
    return entry;
}

// Four bytes that, appended to `prefix`, make the CRC-32 of the whole `target`.
inline std::string crcForcingSuffix(std::string_view prefix, uint32_t target) {
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    // Runs the register back from the wanted end over four unknown bytes.
    uint32_t value = ~target;
    for (int step = 0; step < 4; ++step) {
        uint32_t index = 0;
        while ((table[index] >> 24) != (value >> 24)) ++index;
        value = ((value ^ table[index]) << 8) | index;
    }
    const uint32_t patch = value ^ ~crcOf(prefix);
    std::string suffix(4, '\0');
    for (int i = 0; i < 4; ++i) suffix[i] = static_cast<char>((patch >> (8 * i)) & 0xff);
    return suffix;
}

inline std::string rawZip(const std::vector<RawZipEntry>& entries) {
    auto put16 = [](std::string& out, uint32_t value) {
        out += static_cast<char>(value & 0xff);
        out += static_cast<char>((value >> 8) & 0xff);
    };
    auto put32 = [&](std::string& out, uint32_t value) {
        put16(out, value & 0xffff);
        put16(out, value >> 16);
    };
    std::string archive;
    std::vector<uint32_t> offsets;
    for (const auto& entry : entries) {
        if (entry.sharesDataOf >= 0) {
            offsets.push_back(offsets[static_cast<size_t>(entry.sharesDataOf)]);
            continue;
        }
        offsets.push_back(static_cast<uint32_t>(archive.size()));
        put32(archive, 0x04034b50);
        put16(archive, 20);
        put16(archive, 0);
        put16(archive, entry.method);
        put16(archive, 0);
        put16(archive, 0x21);
        put32(archive, entry.crc);
        put32(archive, entry.compressedSize);
        put32(archive, entry.size);
        put16(archive, static_cast<uint32_t>(entry.name.size()));
        put16(archive, 0);
        archive += entry.name;
        archive += entry.data;
    }
    const uint32_t directoryStart = static_cast<uint32_t>(archive.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        put32(archive, 0x02014b50);
        put16(archive, (3 << 8) | 20);
        put16(archive, 20);
        put16(archive, 0);
        put16(archive, entry.method);
        put16(archive, 0);
        put16(archive, 0x21);
        put32(archive, entry.crc);
        put32(archive, entry.compressedSize);
        put32(archive, entry.size);
        put16(archive, static_cast<uint32_t>(entry.name.size()));
        put16(archive, 0);
        put16(archive, 0);
        put16(archive, 0);
        put16(archive, 0);
        put32(archive, entry.mode << 16);
        put32(archive, offsets[i]);
        archive += entry.name;
    }
    const uint32_t directorySize = static_cast<uint32_t>(archive.size()) - directoryStart;
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, static_cast<uint32_t>(entries.size()));
    put16(archive, static_cast<uint32_t>(entries.size()));
    put32(archive, directorySize);
    put32(archive, directoryStart);
    put16(archive, 0);
    return archive;
}

// Many entries that all point at one deflated run of `entrySize` zero bytes: a small archive that
// inflates to entries * entrySize bytes.
inline std::string overlappingBomb(int entries, uint32_t entrySize) {
    const std::string zeros(entrySize, '\0');
    std::vector<RawZipEntry> list;
    for (int i = 0; i < entries; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d.bin", i);
        if (i == 0) {
            list.push_back(deflatedEntry(name, zeros));
        } else {
            RawZipEntry shared = list.front();
            shared.name = name;
            shared.data.clear();
            shared.sharesDataOf = 0;
            list.push_back(shared);
        }
    }
    return rawZip(list);
}

}  // namespace pp::test
