#include "MapPixels.h"

#include <algorithm>
#include <cassert>

namespace traffic::render {

using namespace traffic;

void DrawMapPixels(const TWorld& world, std::span<std::uint32_t> pixels) {
    assert(pixels.size() == std::size_t{MapWidth} * MapHeight);
    for (std::int32_t y = 0; y < GridHeight; ++y) {
        // One row of pixels for the row of cells, copied to its other rows.
        std::uint32_t* const first = pixels.data() + std::size_t{MapWidth} * CellPixels * y;
        for (std::int32_t x = 0; x < GridWidth; ++x) {
            const std::int32_t code = world.TrafficGrid[x][y];
            const std::uint32_t colour =
                IsDrawn(code) ? traffic::platform::ToArgb(CellColour(code)) : 0;
            std::fill_n(first + CellPixels * x, CellPixels, colour);
        }
        for (std::int32_t row = 1; row < CellPixels; ++row) {
            std::copy_n(first, MapWidth, first + std::size_t{MapWidth} * row);
        }
    }
}

} // namespace traffic::render
