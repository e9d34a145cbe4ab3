#include "TracePlot.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace traffic::script {

namespace {

// The frame of the data: room for the title and legend above, the tick
// labels and axis names left and below, and on the right for a second axis
// when the chart has one.
struct Frame {
    int Left = 72;
    int Right = PlotWidth - 24;
    int Top = 48;
    int Bottom = PlotHeight - 56;
};

Frame FrameFor(bool rightAxis) {
    Frame frame;
    if (rightAxis) {
        frame.Right = PlotWidth - 72;
    }
    return frame;
}

// An axis from Low to High with a label every Step, all whole numbers.
struct Axis {
    std::uint64_t Low;
    std::uint64_t High;
    std::uint64_t Step;
};

// The largest number an axis reaches. Ticks and values of a run of 10^12
// passes stay a million times below it; larger ones are drawn at it
// (saturating), which keeps every sum below from wrapping: a step is at most
// AxisLimit, High at most twice it, and High + Step below 2^63.
constexpr std::uint64_t AxisLimit = 1'000'000'000'000'000'000;

// The smallest of 1, 2, 5, 10, 20, 50, ... that is at least `rough`, for
// `rough` up to AxisLimit.
std::uint64_t NiceStep(double rough) {
    std::uint64_t decade = 1;
    while (decade < AxisLimit) {
        for (const std::uint64_t factor : {1u, 2u, 5u}) {
            if (static_cast<double>(decade * factor) >= rough) {
                return decade * factor;
            }
        }
        decade *= 10;
    }
    return AxisLimit;
}

// Low and High are multiples of Step around [first, last], at most about
// maxLabels + 1 labels, never an empty span.
Axis MakeAxis(std::uint64_t first, std::uint64_t last, int maxLabels) {
    first = std::min(first, AxisLimit);
    last = std::min(last, AxisLimit);
    const std::uint64_t span = std::max<std::uint64_t>(last - first, 1);
    const std::uint64_t step = NiceStep(static_cast<double>(span) / std::max(maxLabels, 1));
    const std::uint64_t low = first / step * step;
    std::uint64_t high = (last + step - 1) / step * step;
    if (high == low) {
        high = low + step;
    }
    return {low, high, step};
}

// The top of an axis for a largest value: rounded up to a whole number, at
// least 1, at most AxisLimit; a float of any size, even not a number.
std::uint64_t AxisTop(float peak) {
    if (!(peak > 1)) {
        return 1;
    }
    if (peak >= static_cast<float>(AxisLimit)) {
        return AxisLimit;
    }
    return static_cast<std::uint64_t>(std::ceil(static_cast<double>(peak)));
}

double Fraction(const Axis& axis, std::uint64_t value) {
    return static_cast<double>(value - axis.Low) / static_cast<double>(axis.High - axis.Low);
}

double Fraction(const Axis& axis, float value) {
    return (static_cast<double>(value) - static_cast<double>(axis.Low)) /
           static_cast<double>(axis.High - axis.Low);
}

// How many of `length` pixels along the axis a label at `value` stands,
// rounded: 0 to length for a value of the axis.
int PixelsAlong(const Axis& axis, std::uint64_t value, int length) {
    const double fraction = std::clamp(Fraction(axis, value), 0.0, 1.0);
    return static_cast<int>(std::lround(fraction * length));
}

// Where a tick lies across the chart, in pixels from its left edge.
double XOf(const Frame& frame, const Axis& ticks, std::uint64_t tick) {
    return frame.Left + Fraction(ticks, tick) * (frame.Right - frame.Left);
}

// The pixel column a bucket of the history counts in: that of its middle
// tick, so a bucket that spans the border of two columns counts in one.
double ColumnOf(const Frame& frame, const Axis& ticks, const TraceHistory::Bucket& bucket) {
    return std::floor(
        XOf(frame, ticks, bucket.FirstTick + (bucket.LastTick - bucket.FirstTick) / 2));
}

// The buckets from `first` on that lie in its pixel column and in its run of
// passes, summarised together as one bucket; End is the next bucket after
// them.
struct ColumnBuckets {
    double Column;
    TraceHistory::Bucket Merged;
    std::vector<TraceHistory::Summary> Summaries;
    std::size_t End;
};

ColumnBuckets MergeColumn(const Frame& frame, const TraceHistory& history, const Axis& ticks,
                          std::size_t first) {
    ColumnBuckets merged{ColumnOf(frame, ticks, history.BucketAt(first)), history.BucketAt(first),
                         std::vector<TraceHistory::Summary>(history.SeriesCount()), first + 1};
    for (std::size_t s = 0; s < merged.Summaries.size(); ++s) {
        merged.Summaries[s] = history.SummaryAt(first, s);
    }
    for (; merged.End < history.BucketCount(); ++merged.End) {
        const TraceHistory::Bucket& next = history.BucketAt(merged.End);
        if (!next.HasPasses()) {
            continue;
        }
        if (!next.JoinsPrevious() || ColumnOf(frame, ticks, next) != merged.Column) {
            break;
        }
        TraceHistory::Merge(merged.Merged, merged.Summaries, next,
                            std::span(&history.SummaryAt(merged.End, 0), merged.Summaries.size()));
    }
    return merged;
}

// One series as lines, one per run of passes traced one right after the
// other. Where several passes fall on one pixel column, the line visits
// their first, lowest, highest and last value there, so a long run keeps its
// extremes however many passes it has.
std::vector<QPolygonF> SeriesLines(const Frame& frame, const TraceHistory& history,
                                   const Axis& ticks, const Axis& counts, std::size_t series) {
    const auto yOf = [&](float count) {
        return frame.Bottom - Fraction(counts, count) * (frame.Bottom - frame.Top);
    };
    std::vector<QPolygonF> lines;
    std::size_t i = 0;
    while (i < history.BucketCount()) {
        const TraceHistory::Bucket& first = history.BucketAt(i);
        if (!first.HasPasses()) {
            ++i;
            continue;
        }
        if (lines.empty() || !first.JoinsPrevious()) {
            lines.emplace_back();
        }
        const ColumnBuckets column = MergeColumn(frame, history, ticks, i);
        const TraceHistory::Bucket& merged = column.Merged;
        const TraceHistory::Summary& summary = column.Summaries[series];
        QPolygonF& line = lines.back();
        if (merged.FirstTick == merged.LastTick) {
            line << QPointF(XOf(frame, ticks, merged.FirstTick), yOf(summary.First));
        } else {
            const bool lowFirst = merged.LowFirst(series);
            const double mid = column.Column + 0.5;
            line << QPointF(mid, yOf(summary.First));
            line << QPointF(mid, yOf(lowFirst ? summary.Low : summary.High));
            line << QPointF(mid, yOf(lowFirst ? summary.High : summary.Low));
            line << QPointF(mid, yOf(summary.Last));
        }
        i = column.End;
    }
    return lines;
}

// Where passes crowd into columns the series become bands that overlap;
// drawn translucent, the band below still shows through the one on top.
void DrawSeries(QPainter& painter, const Frame& frame, const TraceHistory& history,
                const Axis& ticks, const Axis& counts, std::size_t series, QRgb colour) {
    QColor ink = QColor::fromRgb(colour);
    if (history.Passes() > static_cast<std::uint64_t>(frame.Right - frame.Left)) {
        ink.setAlpha(150);
    }
    painter.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(ink);
    for (const QPolygonF& line : SeriesLines(frame, history, ticks, counts, series)) {
        if (line.size() == 1) {
            painter.drawEllipse(line.front(), 2.0, 2.0); // one pass alone
        } else {
            painter.drawPolyline(line);
        }
    }
}

// The axis of one scale: from 0 to at least the largest value of the chart's
// columns on it, 10 when nothing is traced.
Axis ScaleAxis(const TraceHistory& history, std::span<const TraceColumn> columns,
               ColumnScale scale) {
    if (history.Empty()) {
        return MakeAxis(0, 10, 8);
    }
    float peak = 0;
    for (const TraceColumn column : columns) {
        const std::int32_t series = history.SeriesOf(column);
        if (ColumnInfo(column).Scale == scale && series >= 0) {
            peak = std::max(peak, history.Peak(static_cast<std::size_t>(series)));
        }
    }
    return MakeAxis(0, AxisTop(peak), 8);
}

const char* ScaleName(ColumnScale scale) {
    return scale == ColumnScale::Vehicles ? "vehicles" : "passes";
}

// "Vehicles moving and waiting per pass" for the default chart; the legend
// names the columns of any other.
QString TitleOf(std::span<const TraceColumn> columns) {
    if (std::equal(columns.begin(), columns.end(), DefaultPlotColumns.begin(),
                   DefaultPlotColumns.end())) {
        return "Vehicles moving and waiting per pass";
    }
    return "Trace columns per pass";
}

QString NameOf(TraceColumn column) {
    const std::string_view name = ColumnInfo(column).Name;
    return QString::fromLatin1(name.data(), static_cast<int>(name.size()));
}

// Where each legend entry (a line and the column's name) goes: in the
// columns' order, in right-aligned rows above the data, the first row beside
// the title and further ones below it when the entries do not fit.
struct LegendEntry {
    TraceColumn Column;
    int X; // of the line's left end
    int Row;
};

std::vector<LegendEntry> LayOutLegend(std::span<const TraceColumn> columns,
                                      const QFontMetrics& metrics, int titleRight, int left,
                                      int right) {
    constexpr int Gap = 16;
    const auto widthOf = [&](TraceColumn column) {
        return metrics.horizontalAdvance(NameOf(column)) + 30;
    };
    // Rows first, from the first column on; then each row from the right.
    std::vector<std::vector<TraceColumn>> rows(1);
    int used = 0;
    for (const TraceColumn column : columns) {
        const int room = right - (rows.size() == 1 ? titleRight + 24 : left);
        const int width = widthOf(column) + (rows.back().empty() ? 0 : Gap);
        if (!rows.back().empty() && used + width > room) {
            rows.emplace_back();
            used = 0;
        }
        used += rows.back().empty() ? widthOf(column) : width;
        rows.back().push_back(column);
    }
    std::vector<LegendEntry> entries;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        int x = right;
        for (auto column = rows[row].rbegin(); column != rows[row].rend(); ++column) {
            x -= widthOf(*column);
            entries.push_back({*column, x, static_cast<int>(row)});
            x -= Gap;
        }
    }
    return entries;
}

void DrawAxisName(QPainter& painter, int x, const Frame& frame, int labelHeight, const char* name) {
    painter.save();
    painter.translate(x, (frame.Top + frame.Bottom) / 2);
    painter.rotate(-90);
    painter.drawText(QRect(-100, -labelHeight / 2, 200, labelHeight), Qt::AlignCenter, name);
    painter.restore();
}

bool DrawsScale(std::span<const TraceColumn> columns, ColumnScale scale) {
    return std::any_of(columns.begin(), columns.end(),
                       [scale](TraceColumn c) { return ColumnInfo(c).Scale == scale; });
}

// Where the parts of a chart go, worked out before anything is drawn.
struct Layout {
    QFont Font;
    QFont TitleFont;
    QString Title;
    ColumnScale LeftScale;
    bool RightAxis;
    Frame Area;
    std::vector<LegendEntry> Legend;
};

constexpr int LegendRowHeight = 18;

// Counts of vehicles on the left; counts of passes on the right when both
// kinds are drawn, on the left when only they are. Title on the left, legend
// on the right, both above the data, which moves down for each further row
// of the legend.
Layout LayOut(std::span<const TraceColumn> columns) {
    Layout layout;
    layout.Font = QFont("DejaVu Sans");
    layout.Font.setPixelSize(12);
    const bool vehicles = DrawsScale(columns, ColumnScale::Vehicles);
    layout.LeftScale = vehicles ? ColumnScale::Vehicles : ColumnScale::Passes;
    layout.RightAxis = vehicles && DrawsScale(columns, ColumnScale::Passes);
    layout.Area = FrameFor(layout.RightAxis);

    layout.TitleFont = layout.Font;
    layout.TitleFont.setPixelSize(14);
    layout.TitleFont.setBold(true);
    layout.Title = TitleOf(columns);
    const int titleRight =
        layout.Area.Left + QFontMetrics(layout.TitleFont).horizontalAdvance(layout.Title);
    layout.Legend = LayOutLegend(columns, QFontMetrics(layout.Font), titleRight, layout.Area.Left,
                                 layout.Area.Right);
    for (const LegendEntry& entry : layout.Legend) {
        layout.Area.Top = std::max(layout.Area.Top, 48 + LegendRowHeight * entry.Row);
    }
    return layout;
}

// The ticks along the bottom, the scale on the left and that of passes,
// drawn on the right when the chart has a second axis.
struct Axes {
    Axis Ticks;
    Axis Left;
    Axis Passes;
};

Axes MakeAxes(const TraceHistory& history, std::span<const TraceColumn> columns,
              const Layout& layout) {
    const bool empty = history.Empty();
    const std::uint64_t firstTick = empty ? 0 : std::min(history.FirstTick(), AxisLimit);
    // An empty chart still gets a frame with numbers on it.
    const std::uint64_t lastTick = empty ? 10 : std::min(history.LastTick(), AxisLimit);
    // Labels of large tick numbers are wide; keep a gap between neighbours.
    const int labelWidth =
        QFontMetrics(layout.Font).horizontalAdvance(QString::number(lastTick + 1000)) + 24;
    const int width = layout.Area.Right - layout.Area.Left;
    return {MakeAxis(firstTick, lastTick, std::min(width / labelWidth, 10)),
            ScaleAxis(history, columns, layout.LeftScale),
            ScaleAxis(history, columns, ColumnScale::Passes)};
}

// Grid, tick marks and labels of the bottom and left axes, and their lines.
void DrawGrid(QPainter& painter, const Frame& frame, const Axes& axes, int labelHeight) {
    const QColor gridColour(225, 225, 225);
    const Axis& ticks = axes.Ticks;
    for (std::uint64_t value = ticks.Low; value <= ticks.High; value += ticks.Step) {
        const int x = frame.Left + PixelsAlong(ticks, value, frame.Right - frame.Left);
        painter.setPen(gridColour);
        painter.drawLine(x, frame.Top, x, frame.Bottom);
        painter.setPen(Qt::black);
        painter.drawLine(x, frame.Bottom, x, frame.Bottom + 5);
        painter.drawText(QRect(x - 60, frame.Bottom + 7, 120, labelHeight),
                         Qt::AlignHCenter | Qt::AlignTop, QString::number(value));
    }
    const Axis& counts = axes.Left;
    for (std::uint64_t value = counts.Low; value <= counts.High; value += counts.Step) {
        const int y = frame.Bottom - PixelsAlong(counts, value, frame.Bottom - frame.Top);
        painter.setPen(gridColour);
        painter.drawLine(frame.Left, y, frame.Right, y);
        painter.setPen(Qt::black);
        painter.drawLine(frame.Left - 5, y, frame.Left, y);
        painter.drawText(QRect(frame.Left - 57, y - labelHeight / 2, 50, labelHeight),
                         Qt::AlignRight | Qt::AlignVCenter, QString::number(value));
    }
    painter.setPen(Qt::black);
    painter.drawLine(frame.Left, frame.Top, frame.Left, frame.Bottom);
    painter.drawLine(frame.Left, frame.Bottom, frame.Right, frame.Bottom);
}

// The axis of passes on the right, without grid lines of its own.
void DrawRightAxis(QPainter& painter, const Frame& frame, const Axis& passes, int labelHeight) {
    painter.drawLine(frame.Right, frame.Top, frame.Right, frame.Bottom);
    for (std::uint64_t value = passes.Low; value <= passes.High; value += passes.Step) {
        const int y = frame.Bottom - PixelsAlong(passes, value, frame.Bottom - frame.Top);
        painter.drawLine(frame.Right, y, frame.Right + 5, y);
        painter.drawText(QRect(frame.Right + 7, y - labelHeight / 2, 50, labelHeight),
                         Qt::AlignLeft | Qt::AlignVCenter, QString::number(value));
    }
}

void DrawAxisNames(QPainter& painter, const Layout& layout, int labelHeight) {
    const Frame& frame = layout.Area;
    painter.drawText(
        QRect(frame.Left, PlotHeight - 8 - labelHeight, frame.Right - frame.Left, labelHeight),
        Qt::AlignHCenter, "tick");
    DrawAxisName(painter, 16, frame, labelHeight, ScaleName(layout.LeftScale));
    if (layout.RightAxis) {
        DrawAxisName(painter, PlotWidth - 16, frame, labelHeight, ScaleName(ColumnScale::Passes));
    }
}

void DrawTitleAndLegend(QPainter& painter, const Layout& layout) {
    const Frame& frame = layout.Area;
    painter.setFont(layout.TitleFont);
    painter.drawText(QRect(frame.Left, 12, frame.Right - frame.Left, 24),
                     Qt::AlignLeft | Qt::AlignVCenter, layout.Title);
    painter.setFont(layout.Font);
    const QFontMetrics metrics(layout.Font);
    for (const LegendEntry& entry : layout.Legend) {
        const QString text = NameOf(entry.Column);
        const int y = 24 + LegendRowHeight * entry.Row;
        painter.setPen(Qt::black);
        painter.drawText(QRect(entry.X + 30, y - 12, metrics.horizontalAdvance(text), 24),
                         Qt::AlignLeft | Qt::AlignVCenter, text);
        painter.setPen(QPen(QColor::fromRgb(ColumnInfo(entry.Column).Colour), 3));
        painter.drawLine(entry.X, y, entry.X + 24, y);
    }
}

// The last column is drawn first, so the first lies on top; a note instead
// while nothing is traced.
void DrawAllSeries(QPainter& painter, const TraceHistory& history,
                   std::span<const TraceColumn> columns, const Layout& layout, const Axes& axes) {
    const Frame& frame = layout.Area;
    if (history.Empty()) {
        painter.setPen(Qt::darkGray);
        painter.drawText(
            QRect(frame.Left, frame.Top, frame.Right - frame.Left, frame.Bottom - frame.Top),
            Qt::AlignCenter, "no passes traced yet");
        return;
    }
    painter.setClipRect(QRect(frame.Left, frame.Top - 2, frame.Right - frame.Left + 1,
                              frame.Bottom - frame.Top + 4));
    for (auto column = columns.rbegin(); column != columns.rend(); ++column) {
        const std::int32_t series = history.SeriesOf(*column);
        if (series < 0) {
            continue;
        }
        const TraceColumnInfo& info = ColumnInfo(*column);
        const Axis& axis = info.Scale == layout.LeftScale ? axes.Left : axes.Passes;
        DrawSeries(painter, frame, history, axes.Ticks, axis, static_cast<std::size_t>(series),
                   info.Colour);
    }
}

void Paint(QPainter& painter, const TraceHistory& history, std::span<const TraceColumn> columns) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const Layout layout = LayOut(columns);
    painter.setFont(layout.Font);
    const Axes axes = MakeAxes(history, columns, layout);
    const int labelHeight = QFontMetrics(layout.Font).height();
    DrawGrid(painter, layout.Area, axes, labelHeight);
    if (layout.RightAxis) {
        DrawRightAxis(painter, layout.Area, axes.Passes, labelHeight);
    }
    DrawAxisNames(painter, layout, labelHeight);
    DrawTitleAndLegend(painter, layout);
    DrawAllSeries(painter, history, columns, layout, axes);
}

} // namespace

QRect TracePlotDataArea(bool rightAxis) {
    const Frame frame = FrameFor(rightAxis);
    return QRect(QPoint(frame.Left, frame.Top), QPoint(frame.Right, frame.Bottom));
}

QImage DrawTracePlot(const TraceHistory& history, std::span<const TraceColumn> columns) {
    QImage image(PlotWidth, PlotHeight, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    Paint(painter, history, columns);
    painter.end();
    return image;
}

} // namespace traffic::script
