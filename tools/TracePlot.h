// The chart of a trace: moving and waiting vehicles over ticks, with axes,
// labels and a legend, drawn with QPainter.
#pragma once

#include "Trace.h"

#include <QImage>
#include <QRect>

namespace traffic::script {

inline constexpr int PlotWidth = 800;
inline constexpr int PlotHeight = 500;

// The two series, in the lines and in the legend.
inline constexpr QRgb MovingColour = 0xFF1F77B4;  // blue
inline constexpr QRgb WaitingColour = 0xFFD62728; // red

// The frame the lines are drawn in, between the axes.
QRect TracePlotDataArea();

// PlotWidth x PlotHeight, opaque. The x axis spans the traced ticks, the y
// axis runs from 0 to at least the largest count; passes not traced leave a
// gap in the lines. With nothing traced it is the bare frame with a note.
// Text needs a QGuiApplication.
QImage DrawTracePlot(const TraceHistory& history);

} // namespace traffic::script
