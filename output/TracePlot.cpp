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

// One series as lines, one per run of passes traced one right after the
// other. Where several passes fall on one pixel column, the line visits
// their first, lowest, highest and last value there, so a long run keeps its
// extremes however many passes it has. A bucket of the history that spans
// the border of two columns counts in the column of its middle tick.
std::vector<QPolygonF> SeriesLines(const Frame& frame, const TraceHistory& history,
                                   const Axis& ticks, const Axis& counts, std::size_t series) {
    const auto xOf = [&](std::uint64_t tick) {
        return frame.Left + Fraction(ticks, tick) * (frame.Right - frame.Left);
    };
    const auto yOf = [&](float count) {
        return frame.Bottom - Fraction(counts, count) * (frame.Bottom - frame.Top);
    };
    std::vector<QPolygonF> lines;
    const std::size_t n = history.BucketCount();
    std::size_t i = 0;
    while (i < n) {
        const TraceHistory::Bucket& first = history.BucketAt(i);
        if (!first.HasPasses()) {
            ++i;
            continue;
        }
        if (lines.empty() || !first.JoinsPrevious()) {
            lines.emplace_back();
        }
        // The buckets of this column and this run.
        const auto columnOf = [&](const TraceHistory::Bucket& bucket) {
            return std::floor(xOf(bucket.FirstTick + (bucket.LastTick - bucket.FirstTick) / 2));
        };
        const double column = columnOf(first);
        TraceHistory::Bucket merged = first;
        std::vector<TraceHistory::Summary> summaries(history.SeriesCount());
        for (std::size_t s = 0; s < summaries.size(); ++s) {
            summaries[s] = history.SummaryAt(i, s);
        }
        std::size_t end = i + 1;
        for (; end < n; ++end) {
            const TraceHistory::Bucket& next = history.BucketAt(end);
            if (!next.HasPasses()) {
                continue;
            }
            if (!next.JoinsPrevious() || columnOf(next) != column) {
                break;
            }
            TraceHistory::Merge(merged, summaries, next,
                                std::span(&history.SummaryAt(end, 0), summaries.size()));
        }
        const TraceHistory::Summary& summary = summaries[series];
        QPolygonF& line = lines.back();
        if (merged.FirstTick == merged.LastTick) {
            line << QPointF(xOf(merged.FirstTick), yOf(summary.First));
        } else {
            const bool lowFirst = merged.LowFirst(series);
            const double mid = column + 0.5;
            line << QPointF(mid, yOf(summary.First));
            line << QPointF(mid, yOf(lowFirst ? summary.Low : summary.High));
            line << QPointF(mid, yOf(lowFirst ? summary.High : summary.Low));
            line << QPointF(mid, yOf(summary.Last));
        }
        i = end;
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

void Paint(QPainter& painter, const TraceHistory& history, std::span<const TraceColumn> columns) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    QFont font("DejaVu Sans");
    font.setPixelSize(12);
    painter.setFont(font);
    const QFontMetrics metrics(font);

    // Counts of vehicles on the left; counts of passes on the right when
    // both kinds are drawn, on the left when only they are.
    const auto onScale = [&](ColumnScale scale) {
        return std::any_of(columns.begin(), columns.end(),
                           [scale](TraceColumn c) { return ColumnInfo(c).Scale == scale; });
    };
    const ColumnScale leftScale =
        onScale(ColumnScale::Vehicles) ? ColumnScale::Vehicles : ColumnScale::Passes;
    const bool rightAxis = onScale(ColumnScale::Vehicles) && onScale(ColumnScale::Passes);
    Frame frame = FrameFor(rightAxis);

    // Title on the left, legend on the right, both above the data, which
    // moves down for each further row of the legend.
    QFont titleFont = font;
    titleFont.setPixelSize(14);
    titleFont.setBold(true);
    const QString title = TitleOf(columns);
    const int titleRight = frame.Left + QFontMetrics(titleFont).horizontalAdvance(title);
    const std::vector<LegendEntry> legend =
        LayOutLegend(columns, metrics, titleRight, frame.Left, frame.Right);
    constexpr int LegendRowHeight = 18;
    for (const LegendEntry& entry : legend) {
        frame.Top = std::max(frame.Top, 48 + LegendRowHeight * entry.Row);
    }
    const int Left = frame.Left, Right = frame.Right, Top = frame.Top, Bottom = frame.Bottom;

    const bool empty = history.Empty();
    const std::uint64_t firstTick = empty ? 0 : std::min(history.FirstTick(), AxisLimit);
    // An empty chart still gets a frame with numbers on it.
    const std::uint64_t lastTick = empty ? 10 : std::min(history.LastTick(), AxisLimit);
    // Labels of large tick numbers are wide; keep a gap between neighbours.
    const int labelWidth = metrics.horizontalAdvance(QString::number(lastTick + 1000)) + 24;
    const Axis ticks = MakeAxis(firstTick, lastTick, std::min((Right - Left) / labelWidth, 10));
    const Axis counts = ScaleAxis(history, columns, leftScale);
    const Axis passes = ScaleAxis(history, columns, ColumnScale::Passes);

    // Grid, tick marks and labels.
    const QColor gridColour(225, 225, 225);
    const int labelHeight = metrics.height();
    for (std::uint64_t value = ticks.Low; value <= ticks.High; value += ticks.Step) {
        const int x = Left + PixelsAlong(ticks, value, Right - Left);
        painter.setPen(gridColour);
        painter.drawLine(x, Top, x, Bottom);
        painter.setPen(Qt::black);
        painter.drawLine(x, Bottom, x, Bottom + 5);
        painter.drawText(QRect(x - 60, Bottom + 7, 120, labelHeight),
                         Qt::AlignHCenter | Qt::AlignTop, QString::number(value));
    }
    for (std::uint64_t value = counts.Low; value <= counts.High; value += counts.Step) {
        const int y = Bottom - PixelsAlong(counts, value, Bottom - Top);
        painter.setPen(gridColour);
        painter.drawLine(Left, y, Right, y);
        painter.setPen(Qt::black);
        painter.drawLine(Left - 5, y, Left, y);
        painter.drawText(QRect(Left - 57, y - labelHeight / 2, 50, labelHeight),
                         Qt::AlignRight | Qt::AlignVCenter, QString::number(value));
    }
    painter.setPen(Qt::black);
    painter.drawLine(Left, Top, Left, Bottom);
    painter.drawLine(Left, Bottom, Right, Bottom);
    if (rightAxis) {
        painter.drawLine(Right, Top, Right, Bottom);
        for (std::uint64_t value = passes.Low; value <= passes.High; value += passes.Step) {
            const int y = Bottom - PixelsAlong(passes, value, Bottom - Top);
            painter.drawLine(Right, y, Right + 5, y);
            painter.drawText(QRect(Right + 7, y - labelHeight / 2, 50, labelHeight),
                             Qt::AlignLeft | Qt::AlignVCenter, QString::number(value));
        }
    }

    // Axis names.
    painter.drawText(QRect(Left, PlotHeight - 8 - labelHeight, Right - Left, labelHeight),
                     Qt::AlignHCenter, "tick");
    DrawAxisName(painter, 16, frame, labelHeight, ScaleName(leftScale));
    if (rightAxis) {
        DrawAxisName(painter, PlotWidth - 16, frame, labelHeight, ScaleName(ColumnScale::Passes));
    }

    painter.setFont(titleFont);
    painter.drawText(QRect(Left, 12, Right - Left, 24), Qt::AlignLeft | Qt::AlignVCenter, title);
    painter.setFont(font);
    for (const LegendEntry& entry : legend) {
        const QString text = NameOf(entry.Column);
        const int y = 24 + LegendRowHeight * entry.Row;
        painter.setPen(Qt::black);
        painter.drawText(QRect(entry.X + 30, y - 12, metrics.horizontalAdvance(text), 24),
                         Qt::AlignLeft | Qt::AlignVCenter, text);
        painter.setPen(QPen(QColor::fromRgb(ColumnInfo(entry.Column).Colour), 3));
        painter.drawLine(entry.X, y, entry.X + 24, y);
    }

    // The last column is drawn first, so the first lies on top.
    if (empty) {
        painter.setPen(Qt::darkGray);
        painter.drawText(QRect(Left, Top, Right - Left, Bottom - Top), Qt::AlignCenter,
                         "no passes traced yet");
        return;
    }
    painter.setClipRect(QRect(Left, Top - 2, Right - Left + 1, Bottom - Top + 4));
    for (auto column = columns.rbegin(); column != columns.rend(); ++column) {
        const std::int32_t series = history.SeriesOf(*column);
        if (series < 0) {
            continue;
        }
        const Axis& axis = ColumnInfo(*column).Scale == leftScale ? counts : passes;
        DrawSeries(painter, frame, history, ticks, axis, static_cast<std::size_t>(series),
                   ColumnInfo(*column).Colour);
    }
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
