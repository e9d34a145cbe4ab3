#include "Canvas.h"

namespace platform {

// Transparent black is zero in premultiplied ARGB.
TCanvas::TCanvas(int width, int height)
    : width_(width), height_(height),
      pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0) {}

QImage TCanvas::View() const {
    return QImage(reinterpret_cast<const uchar*>(pixels_.data()), width_, height_,
                  static_cast<qsizetype>(width_) * 4, QImage::Format_ARGB32_Premultiplied);
}

QRect TCanvas::TakeDrawnArea() {
    if (!drawn_) {
        return QRect();
    }
    const QRect area(QPoint(static_cast<int>(left_), static_cast<int>(top_)),
                     QPoint(static_cast<int>(right_ - 1), static_cast<int>(bottom_ - 1)));
    drawn_ = false;
    left_ = top_ = NoBound;
    right_ = bottom_ = -NoBound;
    return area;
}

} // namespace platform
