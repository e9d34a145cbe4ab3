// A drawing surface backed by an image. Rectangles are written straight into
// the image's pixels, so a full map of 8,000 squares costs microseconds; the
// widget that shows the canvas copies the image to the screen.
//
// Pixels never drawn stay transparent, so whatever lies behind the canvas
// shows through them.
//
// The drawn area is kept per tile of TileWidth x BandHeight pixels: the rows
// drawn in each band of BandHeight rows, and the columns drawn in each tile
// of the band. A frame that changes a few cells all over the map is shown as
// a few dozen small rectangles, a fifth of the pixels one box per band would
// send; and the rectangles come out in the banded order a QRegion keeps its
// own (in a band, one height and left to right), so handing them over costs
// no rectangle arithmetic.
#pragma once

#include "Colors.h"

#include <QImage>
#include <QRect>
#include <QRegion>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <vector>

namespace traffic::platform {

// The outline colour of a rectangle: solid, one pixel wide.
struct TPen {
    TColor Color = clBlack;
};

// The fill colour of a rectangle.
struct TBrush {
    TColor Color = 0xFFFFFF;
};

class TCanvas {
public:
    TCanvas(int width, int height);

    static constexpr int BandHeight = 20;
    static constexpr int TileWidth = 50;

    TPen Pen;
    TBrush Brush;

    // Outlines with the pen and fills with the brush the pixels X1..X2-1 by
    // Y1..Y2-1, clipped to the canvas. Inline: a map calls it 8,000 times a
    // frame, and a call costs as much as the pixels of a small square.
    void Rectangle(int X1, int Y1, int X2, int Y2) {
        // The outline belongs to the rectangle's own edges, so clip only
        // after deciding which rows and columns are edges.
        const int x1 = X1 > 0 ? X1 : 0, x2 = X2 < PixelsWide ? X2 : PixelsWide;
        const int y1 = Y1 > 0 ? Y1 : 0, y2 = Y2 < PixelsHigh ? Y2 : PixelsHigh;
        if (x1 >= x2 || y1 >= y2) {
            return;
        }
        const std::uint32_t pen = ToArgb(Pen.Color);
        const std::uint32_t brush = ToArgb(Brush.Color);
        const std::ptrdiff_t stride = PixelsWide; // rows lie next to each other
        std::uint32_t* const first = Pixels.data() + y1 * stride + x1;
        const int width = x2 - x1, height = y2 - y1;
        if (pen == brush) {
            // The map's case: a solid square, every row alike.
            FillRows(first, stride, width, height, pen);
        } else {
            const bool top = y1 == Y1, bottom = y2 == Y2;
            const bool left = x1 == X1, right = x2 == X2;
            FillRows(first, stride, width, height, brush);
            if (left) {
                FillRows(first, stride, 1, height, pen);
            }
            if (right) {
                FillRows(first + width - 1, stride, 1, height, pen);
            }
            if (top) {
                FillRows(first, stride, width, 1, pen);
            }
            if (bottom) {
                FillRows(first + (height - 1) * stride, stride, width, 1, pen);
            }
        }
        AddDrawnArea(x1, y1, x2, y2);
    }

    // A copy of the pixels as they are now: kept by whoever asks, unchanged
    // by later drawing.
    QImage Image() const { return View().copy(); }

    // The pixels themselves, without a copy, for showing or saving them at
    // once; the view must not outlive the canvas nor be kept across drawing.
    QImage View() const;

    // The area drawn since the last call, then forgets it: TakeDrawnArea as
    // one bounding box, TakeDrawnRegion as one rectangle per tile drawn in
    // (the band's drawn rows by the tile's drawn columns), tiles drawn up to
    // their common edge joined.
    QRect TakeDrawnArea();
    QRegion TakeDrawnRegion();

    // Tells canvases apart for whoever keeps a record of what it drew on
    // one: no two canvases of a process share an id, even when one takes
    // the memory another left.
    std::uint64_t Id() const { return Identity; }

    // Grows with every drawing call that changed pixels; equal readings mean
    // nobody drew in between.
    std::uint64_t Revision() const { return Revisions; }

    // Called when the first rectangle after the drawn area was last taken is drawn, so that
    // whoever shows the canvas can schedule one repaint for a whole frame.
    std::function<void()> OnFirstDraw;

private:
    // Rows of a width known at compile time become a few plain stores.
    template <int Width>
    static void FillFixedRows(std::uint32_t* __restrict row, std::ptrdiff_t stride, int height,
                              std::uint32_t colour) {
        for (int y = 0; y < height; ++y, row += stride) {
            for (int x = 0; x < Width; ++x) {
                row[x] = colour;
            }
        }
    }

    static void FillRows(std::uint32_t* __restrict row, std::ptrdiff_t stride, int width,
                         int height, std::uint32_t colour) {
        // Small squares are what a map is made of; anything wider is rare
        // enough for the general loop.
        switch (width) {
        case 1:
            return FillFixedRows<1>(row, stride, height, colour);
        case 2:
            return FillFixedRows<2>(row, stride, height, colour);
        case 3:
            return FillFixedRows<3>(row, stride, height, colour);
        case 4:
            return FillFixedRows<4>(row, stride, height, colour);
        case 5:
            return FillFixedRows<5>(row, stride, height, colour);
        case 6:
            return FillFixedRows<6>(row, stride, height, colour);
        case 7:
            return FillFixedRows<7>(row, stride, height, colour);
        case 8:
            return FillFixedRows<8>(row, stride, height, colour);
        default:
            for (int y = 0; y < height; ++y, row += stride) {
                for (int x = 0; x < width; ++x) {
                    row[x] = colour;
                }
            }
        }
    }
    void AddDrawnArea(int x1, int y1, int x2, int y2) {
        if (!Drawn) {
            Drawn = true;
            if (OnFirstDraw) {
                OnFirstDraw();
            }
        }
        ++Revisions;
        const int band = y1 / BandHeight, tile = x1 / TileWidth;
        if ((y2 - 1) / BandHeight == band && (x2 - 1) / TileWidth == tile) [[likely]] {
            // A map's square lies in one tile of one band.
            Widen(band, tile, x1, y1, x2, y2);
            return;
        }
        for (int b = band, lastBand = (y2 - 1) / BandHeight; b <= lastBand; ++b) {
            for (int t = tile, lastTile = (x2 - 1) / TileWidth; t <= lastTile; ++t) {
                Widen(b, t, std::max(x1, t * TileWidth), std::max(y1, b * BandHeight),
                      std::min(x2, (t + 1) * TileWidth), std::min(y2, (b + 1) * BandHeight));
            }
        }
    }
    void Widen(int band, int tile, int x1, int y1, int x2, int y2) {
        Rows& rows = BandRows[static_cast<std::size_t>(band)];
        rows.Top = std::min<Bound>(rows.Top, y1);
        rows.Bottom = std::max<Bound>(rows.Bottom, y2);
        Columns& columns = TileColumns[static_cast<std::size_t>(band * TilesPerBand + tile)];
        columns.Left = std::min<Bound>(columns.Left, x1);
        columns.Right = std::max<Bound>(columns.Right, x2);
    }
    // What was drawn within a band lies in rows Top..Bottom-1, and within a
    // tile of it in columns Left..Right-1, never beyond the band's or tile's;
    // Top > Bottom and Left > Right when nothing was.
    // A type other than the pixels' tells the compiler that pixel stores
    // leave the bounds alone, so it need not reload them after every row.
    using Bound = std::int64_t;
    struct Rows {
        Bound Top = std::numeric_limits<int>::max();
        Bound Bottom = std::numeric_limits<int>::min();
    };
    struct Columns {
        Bound Left = std::numeric_limits<int>::max();
        Bound Right = std::numeric_limits<int>::min();
    };

    int PixelsWide, PixelsHigh;
    std::uint64_t Identity;
    std::uint64_t Revisions = 0;
    // Our own buffer rather than a QImage: a QImage checks for sharing on
    // every write access, which costs more than the pixels of a small square.
    std::vector<std::uint32_t> Pixels;
    // The drawn area since it was last taken.
    bool Drawn = false;
    int TilesPerBand;
    std::vector<Rows> BandRows;
    std::vector<Columns> TileColumns; // band by band, tiles left to right
    std::vector<QRect> Rects;         // kept to spare an allocation per frame
};

} // namespace traffic::platform
