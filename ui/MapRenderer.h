// Draws the map: every cell of TrafficGrid as a 5 x 5 square in its code's
// colour, pen and brush set per cell. Cells with any other code are skipped
// and keep whatever the canvas showed there.
#pragma once

#include "Canvas.h"

namespace ui {

void DrawMap(platform::TCanvas& canvas);

} // namespace ui
