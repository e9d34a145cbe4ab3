/*
 * Paints the congestion map over the world's map and a legend strip below it. DrawHeatmap first
 * finds the largest count, then turns each non-zero count into a ramp position and that into a
 * colour, and hands the same largest count to the legend. Cells and legend share RampPosition and
 * HeatmapRamp, so a colour on the map can be read off the bar.
 */
#include "Heatmap.h"

#include "MapRenderer.h"

#include <QFont>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace traffic::output {

namespace {

using traffic::render::MapHeight;
using traffic::render::MapWidth;

// Pale yellow through orange to dark red: light where few waited, so that
// the worst cells stand out.
constexpr QRgb RampStops[] = {0xFFFFFFB2, 0xFFFECC5C, 0xFFFD8D3C, 0xFFF03B20, 0xFFBD0026};

// Where on the ramp a count lies, 0 to 1.
double RampPosition(std::uint64_t count, std::uint64_t largest) {
    // Needs largest above 0, or this is 0 / 0; both callers see to it. With largest 99, a count of
    // 9 lies at log 10 / log 100 = 0.5, halfway along.
    return std::log1p(static_cast<double>(count)) / std::log1p(static_cast<double>(largest));
}

void DrawLegend(QPainter& painter, std::uint64_t largest) {
    const QRect strip(0, MapHeight, MapWidth, HeatmapLegendHeight);
    painter.fillRect(strip, Qt::white);
    QFont font("DejaVu Sans");
    font.setPixelSize(11);
    painter.setFont(font);
    painter.setPen(Qt::black);
    const QFontMetrics metrics(font);
    const int barLeft = 16, barRight = MapWidth - 16;
    const int barTop = MapHeight + 5, barBottom = MapHeight + 15;
    if (largest == 0) {
        painter.drawText(strip, Qt::AlignCenter, "nobody waited");
        return;
    }
    QLinearGradient gradient(barLeft, 0, barRight, 0);
    for (int k = 0; k < 64; ++k) {
        const double t = k / 63.0;
        // Sampled from HeatmapRamp itself; k / 63 puts the first and last stops exactly at 0 and
        // 1.
        gradient.setColorAt(t, QColor::fromRgb(HeatmapRamp(t)));
    }
    painter.fillRect(QRect(QPoint(barLeft, barTop), QPoint(barRight, barBottom)), gradient);
    // Labels at 1, 10, 100, ... and at the largest count, in passes waited.
    const auto xOf = [&](std::uint64_t count) {
        return barLeft +
               static_cast<int>(std::lround(RampPosition(count, largest) * (barRight - barLeft)));
    };
    // Far enough left that the first label is never taken to overlap one before it.
    int lastRight = -1000;
    const auto label = [&](std::uint64_t count, bool always) {
        const QString text = QString::number(count);
        const int width = metrics.horizontalAdvance(text);
        const int x = std::clamp(xOf(count) - width / 2, 0, MapWidth - width);
        if (!always && x < lastRight + 8) {
            return;
        }
        painter.drawLine(xOf(count), barBottom, xOf(count), barBottom + 3);
        painter.drawText(QRect(x, barBottom + 3, width, metrics.height()), Qt::AlignCenter, text);
        lastRight = x + width;
    };
    // count never passes largest / 10 before it grows, so it cannot wrap.
    for (std::uint64_t count = 1; count < largest; count *= 10) {
        // The largest count's label is drawn last and unconditionally, so a power of ten that
        // would come within 8 pixels of it gives way here.
        if (xOf(count) + metrics.horizontalAdvance(QString::number(count)) / 2 + 8 <
            xOf(largest) - metrics.horizontalAdvance(QString::number(largest)) / 2) {
            label(count, false);
        }
        // For largest 250 the counts are 1, 10 and 100; 100 is above 25, so the loop ends there.
        if (count > largest / 10) {
            break;
        }
    }
    label(largest, true);
    painter.drawText(QRect(0, MapHeight + 27, MapWidth, metrics.height()), Qt::AlignCenter,
                     "passes waited on a cell, all vehicles (log scale)");
}

} // namespace

QRgb HeatmapRamp(double t) {
    t = std::clamp(t, 0.0, 1.0);
    const double scaled = t * (std::size(RampStops) - 1);
    // Capped so that low + 1 is still a stop: t = 1 gives scaled 4, low 3 and f 1, which is
    // exactly the last colour.
    const auto low = std::min(static_cast<std::size_t>(scaled), std::size(RampStops) - 2);
    const double f = scaled - static_cast<double>(low);
    const QRgb a = RampStops[low], b = RampStops[low + 1];
    const auto mix = [f](int from, int to) {
        return static_cast<int>(std::lround(from + (to - from) * f));
    };
    return qRgb(mix(qRed(a), qRed(b)), mix(qGreen(a), qGreen(b)), mix(qBlue(a), qBlue(b)));
}

QImage DrawHeatmap(const TWorld& world, const measures::CongestionMap& waited) {
    QImage image(MapWidth, MapHeight + HeatmapLegendHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.drawImage(0, 0, traffic::render::MapImage(world));

    // Found before any cell is painted, since every colour is relative to it; it stays 0 when
    // nobody waited.
    std::uint64_t largest = 0;
    for (const auto& column : waited) {
        largest = std::max(largest, *std::max_element(column.begin(), column.end()));
    }
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            if (waited[x][y] > 0) {
                painter.fillRect(x * CellPixels, y * CellPixels, CellPixels, CellPixels,
                                 QColor::fromRgb(HeatmapRamp(RampPosition(waited[x][y], largest))));
            }
        }
    }
    DrawLegend(painter, largest);
    // Ended by hand because the return may move the image before the painter's destructor runs.
    painter.end();
    return image;
}

} // namespace traffic::output
