#include "Canvas.h"

#include <atomic>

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

void TCanvas::ForgetDrawnArea() {
    // Only bands drawn in have tiles to clear.
    for (std::size_t band = 0; band < bandRows_.size(); ++band) {
        if (bandRows_[band].Top < bandRows_[band].Bottom) {
            bandRows_[band] = Rows{};
            const auto first =
                tileColumns_.begin() + static_cast<std::ptrdiff_t>(band) * tilesPerBand_;
            std::fill(first, first + tilesPerBand_, Columns{});
        }
    }
    drawn_ = false;
}

QRegion TCanvas::TakeDrawnRegion() {
    rects_.clear();
    if (drawn_) {
        for (std::size_t band = 0; band < bandRows_.size(); ++band) {
            const Rows rows = bandRows_[band];
            if (rows.Top >= rows.Bottom) {
                continue;
            }
            // Tiles drawn up to their common edge make one rectangle.
            const Columns* const tiles =
                &tileColumns_[band * static_cast<std::size_t>(tilesPerBand_)];
            Columns run;
            for (int tile = 0; tile <= tilesPerBand_; ++tile) {
                const bool drawn = tile < tilesPerBand_ && tiles[tile].Left < tiles[tile].Right;
                if (drawn && run.Right == tiles[tile].Left) {
                    run.Right = tiles[tile].Right;
                    continue;
                }
                if (run.Left < run.Right) {
                    rects_.push_back(BoundsRect(run.Left, rows.Top, run.Right, rows.Bottom));
                }
                run = drawn ? tiles[tile] : Columns{};
            }
        }
    }
    ForgetDrawnArea();
    QRegion region;
    region.setRects(rects_.data(), static_cast<int>(rects_.size()));
    return region;
}

QRect TCanvas::TakeDrawnArea() {
    return TakeDrawnRegion().boundingRect();
}

} // namespace platform
