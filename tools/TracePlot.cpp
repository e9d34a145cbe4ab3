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
// labels and axis names left and below.
constexpr int Left = 72;
constexpr int Right = PlotWidth - 24;
constexpr int Top = 48;
constexpr int Bottom = PlotHeight - 56;

// An axis from Low to High with a label every Step, all whole numbers.
struct Axis {
    std::uint64_t Low;
    std::uint64_t High;
    std::uint64_t Step;
};

// The smallest of 1, 2, 5, 10, 20, 50, ... that is at least `rough`.
std::uint64_t NiceStep(double rough) {
    std::uint64_t decade = 1;
    for (;;) {
        for (const std::uint64_t factor : {1u, 2u, 5u}) {
            if (static_cast<double>(decade * factor) >= rough) {
                return decade * factor;
            }
        }
        decade *= 10;
    }
}

// Low and High are multiples of Step around [first, last], at most about
// maxLabels + 1 labels, never an empty span.
Axis MakeAxis(std::uint64_t first, std::uint64_t last, int maxLabels) {
    const std::uint64_t span = std::max<std::uint64_t>(last - first, 1);
    const std::uint64_t step = NiceStep(static_cast<double>(span) / std::max(maxLabels, 1));
    const std::uint64_t low = first / step * step;
    std::uint64_t high = (last + step - 1) / step * step;
    if (high == low) {
        high = low + step;
    }
    return {low, high, step};
}

// The series of a history that Add(const TraceRow&) fills.
constexpr std::size_t MovingSeries = 0;
constexpr std::size_t WaitingSeries = 1;

double Fraction(const Axis& axis, std::uint64_t value) {
    return static_cast<double>(value - axis.Low) / static_cast<double>(axis.High - axis.Low);
}

double Fraction(const Axis& axis, float value) {
    return (static_cast<double>(value) - static_cast<double>(axis.Low)) /
           static_cast<double>(axis.High - axis.Low);
}

// One series as lines, one per run of passes traced one right after the
// other. Where several passes fall on one pixel column, the line visits
// their first, lowest, highest and last value there, so a long run keeps its
// extremes however many passes it has. A bucket of the history that spans
// the border of two columns counts in the column of its middle tick.
std::vector<QPolygonF> SeriesLines(const TraceHistory& history, const Axis& ticks,
                                   const Axis& counts, std::size_t series) {
    const auto xOf = [&](std::uint64_t tick) {
        return Left + Fraction(ticks, tick) * (Right - Left);
    };
    const auto yOf = [&](float count) { return Bottom - Fraction(counts, count) * (Bottom - Top); };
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

// Where passes crowd into columns the two series become bands that overlap;
// drawn translucent, the band below still shows through the one on top.
void DrawSeries(QPainter& painter, const TraceHistory& history, const Axis& ticks,
                const Axis& counts, std::size_t series, QRgb colour) {
    QColor ink = QColor::fromRgb(colour);
    if (history.Passes() > static_cast<std::uint64_t>(Right - Left)) {
        ink.setAlpha(150);
    }
    painter.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(ink);
    for (const QPolygonF& line : SeriesLines(history, ticks, counts, series)) {
        if (line.size() == 1) {
            painter.drawEllipse(line.front(), 2.0, 2.0); // one pass alone
        } else {
            painter.drawPolyline(line);
        }
    }
}

void Paint(QPainter& painter, const TraceHistory& history) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    QFont font("DejaVu Sans");
    font.setPixelSize(12);
    painter.setFont(font);
    const QFontMetrics metrics(font);

    const bool empty = history.Empty();
    const std::uint64_t firstTick = empty ? 0 : history.FirstTick();
    // An empty chart still gets a frame with numbers on it.
    const std::uint64_t lastTick = empty ? 10 : history.LastTick();
    // Labels of large tick numbers are wide; keep a gap between neighbours.
    const int labelWidth = metrics.horizontalAdvance(QString::number(lastTick + 1000)) + 24;
    const Axis ticks = MakeAxis(firstTick, lastTick, std::min((Right - Left) / labelWidth, 10));
    const std::int32_t peak =
        empty ? 10
              : std::max(static_cast<std::int32_t>(std::max(history.Peak(0), history.Peak(1))), 1);
    const Axis counts = MakeAxis(0, static_cast<std::uint64_t>(peak), 8);

    // Grid, tick marks and labels.
    const QColor gridColour(225, 225, 225);
    const int labelHeight = metrics.height();
    for (std::uint64_t value = ticks.Low; value <= ticks.High; value += ticks.Step) {
        const int x = Left + static_cast<int>(std::lround(Fraction(ticks, value) * (Right - Left)));
        painter.setPen(gridColour);
        painter.drawLine(x, Top, x, Bottom);
        painter.setPen(Qt::black);
        painter.drawLine(x, Bottom, x, Bottom + 5);
        painter.drawText(QRect(x - 60, Bottom + 7, 120, labelHeight),
                         Qt::AlignHCenter | Qt::AlignTop, QString::number(value));
    }
    for (std::uint64_t value = counts.Low; value <= counts.High; value += counts.Step) {
        const int y =
            Bottom - static_cast<int>(std::lround(Fraction(counts, value) * (Bottom - Top)));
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

    // Axis names.
    painter.drawText(QRect(Left, PlotHeight - 8 - labelHeight, Right - Left, labelHeight),
                     Qt::AlignHCenter, "tick");
    painter.save();
    painter.translate(16, (Top + Bottom) / 2);
    painter.rotate(-90);
    painter.drawText(QRect(-100, -labelHeight / 2, 200, labelHeight), Qt::AlignCenter, "vehicles");
    painter.restore();

    // Title on the left, legend on the right, both above the data.
    QFont titleFont = font;
    titleFont.setPixelSize(14);
    titleFont.setBold(true);
    painter.setFont(titleFont);
    painter.drawText(QRect(Left, 12, Right - Left, 24), Qt::AlignLeft | Qt::AlignVCenter,
                     "Vehicles moving and waiting per pass");
    painter.setFont(font);
    int legendX = Right;
    for (const auto& [name, colour] :
         {std::pair{"waiting", WaitingColour}, std::pair{"moving", MovingColour}}) {
        legendX -= metrics.horizontalAdvance(name);
        painter.setPen(Qt::black);
        painter.drawText(QRect(legendX, 12, metrics.horizontalAdvance(name), 24),
                         Qt::AlignLeft | Qt::AlignVCenter, name);
        legendX -= 30;
        painter.setPen(QPen(QColor::fromRgb(colour), 3));
        painter.drawLine(legendX, 24, legendX + 24, 24);
        legendX -= 16;
    }

    if (empty) {
        painter.setPen(Qt::darkGray);
        painter.drawText(QRect(Left, Top, Right - Left, Bottom - Top), Qt::AlignCenter,
                         "no passes traced yet");
        return;
    }
    painter.setClipRect(QRect(Left, Top - 2, Right - Left + 1, Bottom - Top + 4));
    DrawSeries(painter, history, ticks, counts, WaitingSeries, WaitingColour);
    DrawSeries(painter, history, ticks, counts, MovingSeries, MovingColour);
}

} // namespace

QRect TracePlotDataArea() {
    return QRect(QPoint(Left, Top), QPoint(Right, Bottom));
}

QImage DrawTracePlot(const TraceHistory& history) {
    QImage image(PlotWidth, PlotHeight, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    Paint(painter, history);
    painter.end();
    return image;
}

} // namespace traffic::script
