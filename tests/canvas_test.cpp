// The canvas's filled rectangle: which pixels take the pen, which the brush,
// and what clipping leaves alone.
#include "Canvas.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::TCanvas;

constexpr platform::TColor Pen = 0x0000FF;   // red
constexpr platform::TColor Brush = 0xFF0000; // blue

// One character per pixel of an 8 x 6 canvas: '.' untouched, 'p' pen, 'b' brush.
std::vector<std::string> Picture(const TCanvas& canvas) {
    std::vector<std::string> rows;
    for (int y = 0; y < canvas.Image().height(); ++y) {
        std::string row;
        for (int x = 0; x < canvas.Image().width(); ++x) {
            const QRgb pixel = canvas.Image().pixel(x, y);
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
    int X1, Y1, X2, Y2;
    std::vector<std::string> Expected;
};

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
    EXPECT_EQ(firstDraws, 1);
    EXPECT_EQ(canvas.TakeDrawnArea(), QRect(QPoint(2, 1), QPoint(11, 5)));
    EXPECT_TRUE(canvas.TakeDrawnArea().isNull());

    canvas.Rectangle(0, 0, 1, 1);
    EXPECT_EQ(firstDraws, 2);
    EXPECT_EQ(canvas.TakeDrawnArea(), QRect(0, 0, 1, 1));
}

} // namespace
