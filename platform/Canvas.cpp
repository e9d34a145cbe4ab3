/*
 * Sets up a canvas's pixel buffer, gives views of it and reports what changed. Drawing widens row
 * and column bounds per tile; TakeDrawnRegion turns these into rectangles, resetting them as it
 * reads, and clears Drawn so that the next drawing fires OnFirstDraw again. Both Take methods
 * consume the same record, so whichever runs first leaves the other an empty result.
 */
#include "Canvas.h"

#include <atomic>
#include <utility>

namespace traffic::platform {

namespace {

// Atomic, so canvases made on different threads still get distinct ids; the first gets 1.
std::atomic<std::uint64_t> canvasesMade{0};

// Bounds exclude right and bottom, while QRect's corner points are inclusive: columns 40 to 60
// become 40..59, 20 wide.
template <class Bound>
QRect BoundsRect(Bound left, Bound top, Bound right, Bound bottom) {
    return QRect(QPoint(static_cast<int>(left), static_cast<int>(top)),
                 QPoint(static_cast<int>(right - 1), static_cast<int>(bottom - 1)));
}

} // namespace

// Transparent black is zero in premultiplied ARGB.
TCanvas::TCanvas(int width, int height)
    : PixelsWide(width), PixelsHigh(height), Identity(++canvasesMade),
      Pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0),
      TilesPerBand((std::max(width, 0) + TileWidth - 1) / TileWidth),
      BandRows(static_cast<std::size_t>((std::max(height, 0) + BandHeight - 1) / BandHeight)),
      TileColumns(BandRows.size() * static_cast<std::size_t>(TilesPerBand)) {}

QImage TCanvas::View() const {
    // The const pointer makes the image read-only: writing to it makes Qt copy the pixels first.
    return QImage(reinterpret_cast<const uchar*>(Pixels.data()), PixelsWide, PixelsHigh,
                  static_cast<qsizetype>(PixelsWide) * 4, QImage::Format_ARGB32_Premultiplied);
}

QRegion TCanvas::TakeDrawnRegion() {
    Rects.clear();
    if (Drawn) {
        // Only bands drawn in have tiles to read and clear.
        for (std::size_t band = 0; band < BandRows.size(); ++band) {
            const Rows rows = std::exchange(BandRows[band], Rows{});
            if (rows.Top >= rows.Bottom) {
                continue;
            }
            // Tiles drawn up to their common edge make one rectangle.
            Columns* const tiles = &TileColumns[band * static_cast<std::size_t>(TilesPerBand)];
            Columns run;
            // The extra step past the last tile reads as undrawn, which flushes a run reaching the
            // right edge.
            for (int tile = 0; tile <= TilesPerBand; ++tile) {
                const Columns columns =
                    tile < TilesPerBand ? std::exchange(tiles[tile], Columns{}) : Columns{};
                const bool drawn = columns.Left < columns.Right;
                // Tiles drawn 40..50 and 50..60 join as 40..60; an empty run's Right is negative,
                // so it never matches.
                if (drawn && run.Right == columns.Left) {
                    run.Right = columns.Right;
                    continue;
                }
                if (run.Left < run.Right) {
                    Rects.push_back(BoundsRect(run.Left, rows.Top, run.Right, rows.Bottom));
                }
                run = columns;
            }
        }
    }
    Drawn = false;
    QRegion region;
    // setRects relies on sorted, non-overlapping rectangles, which the loop order provides.
    region.setRects(Rects.data(), static_cast<int>(Rects.size()));
    return region;
}

QRect TCanvas::TakeDrawnArea() {
    return TakeDrawnRegion().boundingRect();
}

} // namespace traffic::platform
