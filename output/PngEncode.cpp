/*
 * Builds a PNG in memory, from the raw pixels to the finished bytes. EncodePng lays the rows out
 * as one block, Deflated compresses it with zlib, and PutChunk frames each part and appends it to
 * the growing string. The order of the chunks is the order of those calls, and no state outlives a
 * call.
 */
#include "PngEncode.h"

#include <zlib.h>

#include <array>
#include <cassert>
#include <climits>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace traffic::output {

namespace {

// Most significant byte first, whatever the machine's own order: 3937 (0x0F61) is appended as 00
// 00 0F 61.
void PutBigEndian(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// A chunk: its length, type and data, and the CRC of type and data.
void PutChunk(std::string& out, std::string_view type, std::string_view data) {
    PutBigEndian(out, static_cast<std::uint32_t>(data.size()));
    // Taken after the length is written, so that the CRC below covers the type and data but not
    // the length.
    const std::size_t start = out.size();
    out.append(type);
    out.append(data);
    const auto* typed = reinterpret_cast<const Bytef*>(out.data() + start);
    PutBigEndian(
        out, static_cast<std::uint32_t>(crc32(0L, typed, static_cast<uInt>(out.size() - start))));
}

std::string Deflated(const std::vector<unsigned char>& raw) {
    // The worst-case size, so the output always fits. compress2 reads size as the room available
    // and overwrites it with the bytes used.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    const int status = compress2(reinterpret_cast<Bytef*>(packed.data()), &size, raw.data(),
                                 static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION);
    if (status != Z_OK) {
        throw std::runtime_error("cannot compress a PNG image: zlib error " +
                                 std::to_string(status));
    }
    // Cuts off the unused tail, which would otherwise end up in the chunk as zeros.
    packed.resize(size);
    return packed;
}

} // namespace

std::string EncodePng(int width, int height, std::span<const std::uint32_t> pixels) {
    assert(width > 0 && height > 0);
    assert(pixels.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // Each row is its filter byte (0, none) and then red, green, blue and
    // alpha per pixel.
    const std::size_t rowBytes = 1 + 4 * static_cast<std::size_t>(width);
    // For 2 by 3 pixels a row takes 9 bytes and the block 27.
    std::vector<unsigned char> raw(rowBytes * static_cast<std::size_t>(height));
    unsigned char* out = raw.data();
    const std::uint32_t* pixel = pixels.data();
    for (int y = 0; y < height; ++y) {
        *out++ = 0;
        for (int x = 0; x < width; ++x, ++pixel) {
            *out++ = static_cast<unsigned char>(*pixel >> 16);
            *out++ = static_cast<unsigned char>(*pixel >> 8);
            *out++ = static_cast<unsigned char>(*pixel);
            *out++ = static_cast<unsigned char>(*pixel >> 24);
        }
    }

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    PutBigEndian(header, static_cast<std::uint32_t>(width));
    PutBigEndian(header, static_cast<std::uint32_t>(height));
    // The explicit length keeps the zero bytes, at the first of which a plain C string would end.
    header += std::string_view("\x08\x06\x00\x00\x00", 5); // 8 bits, RGBA, deflate, none, plain
    PutChunk(png, "IHDR", header);
    std::string resolution;
    PutBigEndian(resolution, PngDotsPerMeter);
    PutBigEndian(resolution, PngDotsPerMeter);
    resolution.push_back('\x01'); // per metre
    PutChunk(png, "pHYs", resolution);
    PutChunk(png, "IDAT", Deflated(raw));
    PutChunk(png, "IEND", {});
    return png;
}

} // namespace traffic::output
