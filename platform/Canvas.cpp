#include "Canvas.h"

#include <algorithm>

namespace platform {

TCanvas::TCanvas(int width, int height)
    : image_(width, height, QImage::Format_ARGB32_Premultiplied) {
    image_.fill(Qt::transparent);
}

void TCanvas::Rectangle(int X1, int Y1, int X2, int Y2) {
    // The outline belongs to the rectangle's own pixels, so clip only after
    // deciding which rows and columns are edges.
    const int x1 = std::max(X1, 0), x2 = std::min(X2, image_.width());
    const int y1 = std::max(Y1, 0), y2 = std::min(Y2, image_.height());
    if (x1 >= x2 || y1 >= y2) {
        return;
    }
    const std::uint32_t pen = ToArgb(Pen.Color);
    const std::uint32_t brush = ToArgb(Brush.Color);
    const int stride = static_cast<int>(image_.bytesPerLine() / sizeof(std::uint32_t));
    auto* bits = reinterpret_cast<std::uint32_t*>(image_.bits());
    for (int y = y1; y < y2; ++y) {
        std::uint32_t* row = bits + static_cast<std::ptrdiff_t>(y) * stride;
        if (y == Y1 || y == Y2 - 1) {
            std::fill(row + x1, row + x2, pen);
            continue;
        }
        std::fill(row + x1, row + x2, brush);
        if (x1 == X1) {
            row[x1] = pen;
        }
        if (x2 == X2) {
            row[x2 - 1] = pen;
        }
    }

    const bool wasEmpty = left_ == right_;
    if (wasEmpty) {
        left_ = x1, top_ = y1, right_ = x2, bottom_ = y2;
    } else {
        left_ = std::min(left_, x1), top_ = std::min(top_, y1);
        right_ = std::max(right_, x2), bottom_ = std::max(bottom_, y2);
    }
    if (wasEmpty && OnFirstDraw) {
        OnFirstDraw();
    }
}

QRect TCanvas::TakeDrawnArea() {
    const QRect area(QPoint(left_, top_), QPoint(right_ - 1, bottom_ - 1));
    const bool empty = left_ == right_;
    left_ = top_ = right_ = bottom_ = 0;
    return empty ? QRect() : area;
}

} // namespace platform
