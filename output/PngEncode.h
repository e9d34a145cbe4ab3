// PNG without Qt: the encoder a build without Qt writes its maps with.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace traffic::output {

// 100 dots per inch, as every picture the driver writes states.
inline constexpr std::uint32_t PngDotsPerMeter = 3937;

// The image (width * height pixels, row by row from the top left, each
// 0xAARRGGBB, not premultiplied) as the bytes of a PNG file: 8-bit RGBA,
// stating PngDotsPerMeter. Throws std::runtime_error if zlib fails, which it
// does only when memory runs out.
std::string EncodePng(int width, int height, std::span<const std::uint32_t> pixels);

} // namespace traffic::output
