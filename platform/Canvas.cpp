#include "Canvas.h"

#include <atomic>
#include <utility>

namespace platform {

namespace {

std::atomic<std::uint64_t> canvasesMade{0};

template <class Bound>
QRect BoundsRect(Bound left, Bound top, Bound right, Bound bottom) {
    return QRect(QPoint(static_cast<int>(left), static_cast<int>(top)),
                 QPoint(static_cast<int>(right - 1), static_cast<int>(bottom - 1)));
}

} // namespace

// Transparent black is zero in premultiplied ARGB.
TCanvas::TCanvas(int width, int height)
    : width_(width), height_(height), id_(++canvasesMade),
      pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0),
      tilesPerBand_((std::max(width, 0) + TileWidth - 1) / TileWidth),
      bandRows_(static_cast<std::size_t>((std::max(height, 0) + BandHeight - 1) / BandHeight)),
      tileColumns_(bandRows_.size() * static_cast<std::size_t>(tilesPerBand_)) {}

QImage TCanvas::View() const {
    return QImage(reinterpret_cast<const uchar*>(pixels_.data()), width_, height_,
                  static_cast<qsizetype>(width_) * 4, QImage::Format_ARGB32_Premultiplied);
}

QRegion TCanvas::TakeDrawnRegion() {
    rects_.clear();
    if (drawn_) {
        // Only bands drawn in have tiles to read and clear.
        for (std::size_t band = 0; band < bandRows_.size(); ++band) {
            const Rows rows = std::exchange(bandRows_[band], Rows{});
            if (rows.Top >= rows.Bottom) {
                continue;
            }
            // Tiles drawn up to their common edge make one rectangle.
            Columns* const tiles = &tileColumns_[band * static_cast<std::size_t>(tilesPerBand_)];
            Columns run;
            for (int tile = 0; tile <= tilesPerBand_; ++tile) {
                const Columns columns =
                    tile < tilesPerBand_ ? std::exchange(tiles[tile], Columns{}) : Columns{};
                const bool drawn = columns.Left < columns.Right;
                if (drawn && run.Right == columns.Left) {
                    run.Right = columns.Right;
                    continue;
                }
                if (run.Left < run.Right) {
                    rects_.push_back(BoundsRect(run.Left, rows.Top, run.Right, rows.Bottom));
                }
                run = columns;
            }
        }
    }
    drawn_ = false;
    QRegion region;
    region.setRects(rects_.data(), static_cast<int>(rects_.size()));
    return region;
}

QRect TCanvas::TakeDrawnArea() {
    return TakeDrawnRegion().boundingRect();
}

} // namespace platform
