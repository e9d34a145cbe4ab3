// Colours as the window's controls and the map name them: 0x00BBGGRR, red in
// the low byte, then green, then blue.
#pragma once

#include <cstdint>

namespace traffic::platform {

using TColor = std::uint32_t;

inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clMaroon = 0x000080;
inline constexpr TColor clGreen = 0x008000;
inline constexpr TColor clTeal = 0x808000;
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clSkyBlue = 0xF0CAA6;
inline constexpr TColor clWindowText = clBlack;
inline constexpr TColor clBtnFace = 0xF0F0F0;

inline constexpr std::uint8_t RedOf(TColor c) {
    return c & 0xFF;
}
inline constexpr std::uint8_t GreenOf(TColor c) {
    return (c >> 8) & 0xFF;
}
inline constexpr std::uint8_t BlueOf(TColor c) {
    return (c >> 16) & 0xFF;
}

// The same colour as an opaque 0xAARRGGBB pixel.
inline constexpr std::uint32_t ToArgb(TColor c) {
    return 0xFF000000u | (std::uint32_t{RedOf(c)} << 16) | (std::uint32_t{GreenOf(c)} << 8) |
           BlueOf(c);
}

} // namespace traffic::platform
