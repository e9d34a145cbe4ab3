// The chart of a trace: any of its columns over the ticks, each on the axis
// of its scale and in its colour (TraceColumns.h), with axes, labels and a
// legend, drawn with QPainter.
#pragma once

#include "TraceColumns.h"
#include "TraceHistory.h"

#include <QImage>
#include <QRect>

#include <span>

namespace traffic::script {

inline constexpr int PlotWidth = 800;
inline constexpr int PlotHeight = 500;

// The frame the lines are drawn in, between the axes; narrower when a second
// axis stands on the right, for columns of passes beside columns of vehicles.
QRect TracePlotDataArea(bool rightAxis = false);

// PlotWidth x PlotHeight, opaque. The x axis spans the traced ticks, the y
// axis runs from 0 to at least the largest count; passes not traced leave a
// gap in the lines. With nothing traced it is the bare frame with a note.
// Text needs a QGuiApplication.
// `columns` must be columns the history keeps; each is drawn on the axis of
// its scale.
QImage DrawTracePlot(const TraceHistory& history,
                     std::span<const TraceColumn> columns = DefaultPlotColumns);

} // namespace traffic::script
