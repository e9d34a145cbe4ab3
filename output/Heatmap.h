// The congestion map as a picture: the world's map as png draws it, every cell where
// vehicles waited coloured by how much, and a legend strip below.
#pragma once

#include "Measures.h"

#include <QImage>

namespace traffic::output {

inline constexpr int HeatmapLegendHeight = 40;

// GridWidth * CellPixels by GridHeight * CellPixels + HeatmapLegendHeight.
// A cell that nobody waited on shows the map; one that vehicles waited on
// for n passes in all takes the colour of the ramp at log(1 + n) / log(1 +
// the largest n), from pale yellow to dark red. Text needs a QGuiApplication.
QImage DrawHeatmap(const TWorld& world, const measures::CongestionMap& waited);

// The ramp's colour at t from 0 to 1.
QRgb HeatmapRamp(double t);

} // namespace traffic::output
