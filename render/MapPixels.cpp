/*
 * Paints a world's grid into a flat ARGB buffer by filling the top pixel row of each row of cells
 * and copying it down, for the fixed-size map and for a world whose cell side follows from its
 * scenario.
 */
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
            // IsDrawn has to come first: CellColour indexes its table by the code without a range
            // check.
            const std::uint32_t colour =
                IsDrawn(code) ? traffic::platform::ToArgb(CellColour(code)) : 0;
            std::fill_n(first + CellPixels * x, CellPixels, colour);
        }
        for (std::int32_t row = 1; row < CellPixels; ++row) {
            std::copy_n(first, MapWidth, first + std::size_t{MapWidth} * row);
        }
    }
}

int CellPixelsOf(const TScenario& scenario) {
    const int side = std::max(scenario.Width(), scenario.Height());
    // Whole-number division: 200 cells or fewer on the longer side stay at 5 pixels, 300 give 3
    // (900 pixels in all), and 1,001 give 0, which the clamp raises to 1.
    return std::clamp(1000 / side, 1, CellPixels);
}

void DrawMapPixels(const TGridWorld& world, std::span<std::uint32_t> pixels) {
    const int cell = CellPixelsOf(world.Scenario);
    const std::size_t width =
        static_cast<std::size_t>(world.Width) * static_cast<std::size_t>(cell);
    assert(pixels.size() == width * static_cast<std::size_t>(world.Height * cell));
    for (std::int32_t y = 0; y < world.Height; ++y) {
        std::uint32_t* const first = pixels.data() + width * static_cast<std::size_t>(cell * y);
        for (std::int32_t x = 0; x < world.Width; ++x) {
            const std::int32_t code = CellOf(world, x, y);
            const std::uint32_t colour =
                IsDrawn(code) ? traffic::platform::ToArgb(CellColour(code)) : 0;
            std::fill_n(first + static_cast<std::ptrdiff_t>(cell) * x, cell, colour);
        }
        // Row 0 is the source, so a cell side of 1 copies nothing.
        for (std::int32_t row = 1; row < cell; ++row) {
            std::copy_n(first, width, first + width * static_cast<std::size_t>(row));
        }
    }
}

} // namespace traffic::render
