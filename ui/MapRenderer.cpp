#include "MapRenderer.h"

#include "WorldState.h"

namespace ui {

using namespace traffic;

namespace {

// Signal cells are drawn as road: the lights never show on the map.
constexpr platform::TColor CellColours[] = {
    platform::clGreen,   // cellGrass
    platform::clGray,    // cellRoad
    platform::clSkyBlue, // cellVehicle
    platform::clGray,    // cellSignal
};

} // namespace

void DrawMap(platform::TCanvas& canvas) {
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            const std::int32_t code = TrafficGrid[x][y];
            if (code < cellGrass || code > cellSignal) {
                continue;
            }
            canvas.Pen.Color = CellColours[code];
            canvas.Brush.Color = CellColours[code];
            canvas.Rectangle(CellPixels * x, CellPixels * y, CellPixels * x + CellPixels,
                             CellPixels * y + CellPixels);
        }
    }
}

} // namespace ui
