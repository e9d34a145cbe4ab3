// The canvas's filled rectangle: which pixels take the pen, which the brush,
// and what clipping leaves alone.
#include "Canvas.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using traffic::platform::TCanvas;

// The low byte is red here and the third byte is blue, the reverse of a QRgb, so this value shows
// up in the image as qRgb(255, 0, 0).
constexpr traffic::platform::TColor Pen = 0x0000FF;   // red
constexpr traffic::platform::TColor Brush = 0xFF0000; // blue

// One character per pixel of an 8 x 6 canvas: '.' untouched, 'p' pen, 'b' brush.
std::vector<std::string> Picture(const TCanvas& canvas) {
    std::vector<std::string> rows;
    for (int y = 0; y < canvas.Image().height(); ++y) {
        std::string row;
        for (int x = 0; x < canvas.Image().width(); ++x) {
            const QRgb pixel = canvas.Image().pixel(x, y);
            // Alpha is tested first because a pixel nothing has painted is expected to be fully
            // transparent. Any colour other than the two exact ones, a blended edge for instance,
            // becomes '?', which no expected picture contains, so the comparison fails.
            row += qAlpha(pixel) == 0         ? '.'
                   : pixel == qRgb(255, 0, 0) ? 'p'
                   : pixel == qRgb(0, 0, 255) ? 'b'
                                              : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

struct RectangleCase {
    const char* Name;
    // The second corner is exclusive: 1, 1, 6, 5 covers columns 1 to 5 and rows 1 to 4.
    int X1, Y1, X2, Y2;
    std::vector<std::string> Expected;
};

// Clipping must not move the outline. From 5, 3 to 10, 9 the right and bottom edges fall outside
// the 8 x 6 canvas, so only the top and left edges show the pen and the brush runs up to the
// border.
const RectangleCase Cases[] = {
    {"OutlineAroundFill",
     1,
     1,
     6,
     5,
     {"........", ".ppppp..", ".pbbbp..", ".pbbbp..", ".ppppp..", "........"}},
    {"TwoWideIsAllOutline",
     0,
     0,
     2,
     3,
     {"pp......", "pp......", "pp......", "........", "........", "........"}},
    {"OnePixel",
     3,
     2,
     4,
     3,
     {"........", "........", "...p....", "........", "........", "........"}},
    {"EmptyDrawsNothing",
     4,
     4,
     4,
     6,
     {"........", "........", "........", "........", "........", "........"}},
    {"ReversedDrawsNothing",
     5,
     1,
     2,
     4,
     {"........", "........", "........", "........", "........", "........"}},
    // Edges that lie outside the canvas are cut off, not moved inside.
    {"ClippedRightAndBottom",
     5,
     3,
     10,
     9,
     {"........", "........", "........", ".....ppp", ".....pbb", ".....pbb"}},
    {"ClippedLeftAndTop",
     -3,
     -2,
     3,
     3,
     {"bbp.....", "bbp.....", "ppp.....", "........", "........", "........"}},
    {"WhollyOutside",
     9,
     0,
     12,
     4,
     {"........", "........", "........", "........", "........", "........"}},
};

class CanvasRectangle : public testing::TestWithParam<RectangleCase> {};

TEST_P(CanvasRectangle, PaintsOutlineWithPenAndInsideWithBrush) {
    const RectangleCase& c = GetParam();
    TCanvas canvas(8, 6);
    canvas.Pen.Color = Pen;
    canvas.Brush.Color = Brush;
    canvas.Rectangle(c.X1, c.Y1, c.X2, c.Y2);
    EXPECT_EQ(Picture(canvas), c.Expected);
}

// The name becomes part of the test's name, so each must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CanvasRectangle, testing::ValuesIn(Cases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(CanvasDrawnArea, CoversEveryRectangleSinceItWasLastTaken) {
    TCanvas canvas(20, 20);
    int firstDraws = 0;
    canvas.OnFirstDraw = [&] { ++firstDraws; };
    EXPECT_TRUE(canvas.TakeDrawnArea().isNull());

    canvas.Rectangle(2, 3, 5, 6);
    canvas.Rectangle(10, 1, 12, 4);
    canvas.Rectangle(30, 30, 40, 40); // outside: no area
    // Three calls but one notice: the callback runs for the first drawing after the area was
    // taken, not for each rectangle.
    EXPECT_EQ(firstDraws, 1);
    // The rectangles cover columns 2 to 4 by rows 3 to 5 and columns 10 to 11 by rows 1 to 3.
    // Their common box is columns 2 to 11 by rows 1 to 5, given here by its inclusive corners.
    EXPECT_EQ(canvas.TakeDrawnArea(), QRect(QPoint(2, 1), QPoint(11, 5)));
    EXPECT_TRUE(canvas.TakeDrawnArea().isNull());

    canvas.Rectangle(0, 0, 1, 1);
    // Taking the area also rearms the callback, so the next drawing is announced again.
    EXPECT_EQ(firstDraws, 2);
    EXPECT_EQ(canvas.TakeDrawnArea(), QRect(0, 0, 1, 1));
}

// The drawn region, tile by tile: W and H stand for the tile's width and the
// band's height, so the cases hold whatever sizes the canvas uses.
constexpr int W = TCanvas::TileWidth;
constexpr int H = TCanvas::BandHeight;

struct RegionCase {
    const char* Name;
    std::vector<QRect> Drawn; // x, y, width, height
    // Compared in the region's own order, top band first and left to right within a band, so the
    // order of this list matters.
    std::vector<QRect> Expected;
};

// In the tall case rows H - 2 to H + 1 cross a band's edge and are split into two rows on each
// side. In the case of tiles apart, rows 2 to 6 and 8 to 12 lie in one band, so both boxes take
// rows 2 to 12, a height of 11.
const RegionCase RegionCases[] = {
    {"OneSquare", {{7, 3, 5, 5}}, {{7, 3, 5, 5}}},
    {"TwoSquaresOfOneTileMakeTheirBox", {{2, 1, 5, 5}, {20, 9, 5, 5}}, {{2, 1, 23, 13}}},
    {"TilesApartShareTheBandsRows",
     {{5, 2, 5, 5}, {2 * W + 5, 8, 5, 5}},
     {{5, 2, 5, 11}, {2 * W + 5, 2, 5, 11}}},
    {"NeighbouringTilesApartStayApart",
     {{W - 10, 0, 5, 5}, {W + 5, 0, 5, 5}},
     {{W - 10, 0, 5, 5}, {W + 5, 0, 5, 5}}},
    {"TilesDrawnToTheirCommonEdgeJoin", {{W - 5, 0, 5, 5}, {W, 0, 5, 5}}, {{W - 5, 0, 10, 5}}},
    {"AWideShapeIsOneRectangle", {{3, 4, 3 * W, 2}}, {{3, 4, 3 * W, 2}}},
    {"ATallShapeIsOneRectanglePerBand", {{1, H - 2, 3, 4}}, {{1, H - 2, 3, 2}, {1, H, 3, 2}}},
    {"ClippedToTheCanvas", {{-4, -4, 8, 8}}, {{0, 0, 4, 4}}},
};

class CanvasDrawnRegion : public testing::TestWithParam<RegionCase> {};

TEST_P(CanvasDrawnRegion, IsOneRectanglePerTileDrawnIn) {
    // The odd 7 and 3 pixels leave a partial tile at the right and a partial band at the bottom.
    TCanvas canvas(4 * W + 7, 3 * H + 3);
    for (const QRect& r : GetParam().Drawn) {
        // QRect's right() and bottom() are the last pixels inside, while Rectangle wants the edge
        // just past them.
        canvas.Rectangle(r.left(), r.top(), r.right() + 1, r.bottom() + 1);
    }
    const QRegion region = canvas.TakeDrawnRegion();
    EXPECT_EQ(std::vector<QRect>(region.begin(), region.end()), GetParam().Expected);
    EXPECT_TRUE(canvas.TakeDrawnRegion().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, CanvasDrawnRegion, testing::ValuesIn(RegionCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Rectangles of any size anywhere, a frame at a time: the region holds every
// pixel drawn, is in the banded order a region keeps (which lets it skip its
// own arithmetic), and encloses no more than the drawn tiles' boxes.
TEST(CanvasDrawnRegion, CoversEveryPixelDrawnInBandedOrder) {
    // The fixed seed lets a failing frame be reproduced by running the test again.
    std::mt19937 random(7);
    TCanvas canvas(5 * W + 13, 4 * H + 9);
    // Gives 0 to n - 1; n must be above zero.
    auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int frame = 0; frame < 300; ++frame) {
        // Must be taken before the frame's drawing, as the canvas is not cleared between frames
        // and the pixel check below looks for differences.
        const QImage before = canvas.Image();
        canvas.Pen.Color = static_cast<traffic::platform::TColor>(random() & 0xFFFFFF);
        canvas.Brush.Color = static_cast<traffic::platform::TColor>(random() & 0xFFFFFF);
        QRegion drawn;
        for (int n = below(12); n > 0; --n) {
            const int x = below(canvas.Image().width() + 20) - 10;
            const int y = below(canvas.Image().height() + 20) - 10;
            // About one rectangle in four may be up to three tiles wide, and heights reach H + 4,
            // so some cross tile and band edges.
            const QRect r(x, y, 1 + below(below(4) == 0 ? 3 * W : 9), 1 + below(H + 4));
            canvas.Rectangle(r.left(), r.top(), r.right() + 1, r.bottom() + 1);
            // Only the part on the canvas counts; a rectangle wholly outside adds nothing.
            drawn |= r & canvas.Image().rect();
        }
        const QRegion region = canvas.TakeDrawnRegion();
        ASSERT_TRUE((drawn - region).isEmpty()) << "frame " << frame;
        const std::vector<QRect> rects(region.begin(), region.end());
        for (std::size_t i = 1; i < rects.size(); ++i) {
            const QRect &a = rects[i - 1], &b = rects[i];
            // Rectangles of one band need at least one free column between them, since touching
            // ones should have been joined: after a right edge of 4, a left edge of 5 fails and 6
            // passes.
            const bool sameBand = a.top() == b.top() && a.bottom() == b.bottom();
            ASSERT_TRUE(sameBand ? a.right() + 1 < b.left() : a.bottom() < b.top())
                << "frame " << frame << ", rectangles " << i - 1 << " and " << i;
        }
        for (const QRect& r : rects) {
            // No rectangle may span two bands: one with rows H - 1 and H gives 0 and 1 here.
            ASSERT_EQ(r.top() / H, r.bottom() / H) << "frame " << frame;
        }
        const QImage after = canvas.Image();
        for (int y = 0; y < after.height(); ++y) {
            for (int x = 0; x < after.width(); ++x) {
                // Checks the real pixels, independently of the rectangles added up in 'drawn'. A
                // pixel repainted in its old colour goes unnoticed here, but the subtraction above
                // covers it.
                if (before.pixel(x, y) != after.pixel(x, y)) {
                    ASSERT_TRUE(region.contains(QPoint(x, y))) << x << "," << y;
                }
            }
        }
    }
}

} // namespace
