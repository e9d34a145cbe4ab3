// Draws a world's map: every cell of its TrafficGrid as a 5 x 5 square in its code's
// colour, pen and brush set per cell. Cells with any other code are skipped
// and keep whatever the canvas showed there.
//
// DrawMap draws every cell. TMapRenderer draws only the cells whose code
// differs from the one it last drew there, which leaves the canvas exactly
// as DrawMap would: it keeps, per cell, the code the cell's pixels show, and
// starts over from "nothing known" whenever the canvas is not the one it
// drew on last or anything else drew on it since.
#pragma once

#include "Canvas.h"
#include "MapPixels.h"
#include "WorldState.h"

#include <cstdint>

namespace traffic::render {

void DrawMap(const traffic::TWorld& world, traffic::platform::TCanvas& canvas);

// The map alone, drawn by DrawMap on a canvas of its own size: transparent
// where a cell holds a code the map does not draw.
QImage MapImage(const traffic::TWorld& world);

class TMapRenderer {
public:
    TMapRenderer();

    void Draw(const traffic::TWorld& world, traffic::platform::TCanvas& canvas);

    // Draws everything again on the next Draw.
    void Forget();

private:
    // The code each cell's pixels show, or Unknown. Unknown is itself a code
    // the map does not draw, so a cell that holds it needs no drawing either.
    static constexpr std::int32_t Unknown = INT32_MIN;
    std::int32_t Shown[traffic::GridWidth][traffic::GridHeight];
    std::uint64_t CanvasId = 0;
    std::uint64_t CanvasRevision = 0;
};

} // namespace traffic::render
