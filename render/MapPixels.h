// The map's pixels with nothing but the standard library: what a build
// without Qt shows and saves, and the colours every drawing of the map uses.
#pragma once

#include "Colors.h"
#include "GridWorld.h"
#include "WorldState.h"

#include <cstdint>
#include <span>

namespace traffic::render {

// The map's size in pixels: a square of CellPixels for every cell.
inline constexpr int MapWidth = traffic::GridWidth * traffic::CellPixels;
inline constexpr int MapHeight = traffic::GridHeight * traffic::CellPixels;

// Whether the map draws a cell that holds this code; any other code leaves
// whatever was there before.
inline constexpr bool IsDrawn(std::int32_t code) {
    return code >= traffic::cellGrass && code <= traffic::cellSignal;
}

// The colour of a drawn cell. Signal cells are drawn as road: the lights
// never show on the map.
inline constexpr traffic::platform::TColor CellColour(std::int32_t code) {
    constexpr traffic::platform::TColor colours[] = {
        traffic::platform::clGreen,   // cellGrass
        traffic::platform::clGray,    // cellRoad
        traffic::platform::clSkyBlue, // cellVehicle
        traffic::platform::clGray,    // cellSignal
    };
    return colours[code - traffic::cellGrass];
}

// Fills `pixels` (MapWidth * MapHeight of them, row by row from the top
// left, each 0xAARRGGBB) with the map exactly as DrawMap draws it on a fresh
// canvas: every drawn cell a square of its colour, and 0, transparent, where
// a cell holds a code the map does not draw.
void DrawMapPixels(const traffic::TWorld& world, std::span<std::uint32_t> pixels);

// The side of a cell's square on the map of a world of `scenario`: the
// window's 5 pixels, fewer for a map more than 1,000 pixels wide or tall,
// 1 at least.
int CellPixelsOf(const traffic::TScenario& scenario);

// The same map of a world of any scenario, its cells squares of
// CellPixelsOf(its scenario): pixels holds width * cell by height * cell.
void DrawMapPixels(const traffic::TGridWorld& world, std::span<std::uint32_t> pixels);

} // namespace traffic::render
