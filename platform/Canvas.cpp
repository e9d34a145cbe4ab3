#include "Canvas.h"

#include <atomic>

namespace platform {

namespace {

std::atomic<std::uint64_t> canvasesMade{0};

template <class Span>
QRect SpanRect(const Span& span) {
    return QRect(QPoint(static_cast<int>(span.Left), static_cast<int>(span.Top)),
                 QPoint(static_cast<int>(span.Right - 1), static_cast<int>(span.Bottom - 1)));
}

} // namespace

// Transparent black is zero in premultiplied ARGB.
TCanvas::TCanvas(int width, int height)
    : width_(width), height_(height), id_(++canvasesMade),
      pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0),
      bands_(static_cast<std::size_t>((std::max(height, 0) + BandHeight - 1) / BandHeight)) {}

QImage TCanvas::View() const {
    return QImage(reinterpret_cast<const uchar*>(pixels_.data()), width_, height_,
                  static_cast<qsizetype>(width_) * 4, QImage::Format_ARGB32_Premultiplied);
}

void TCanvas::ForgetDrawnArea() {
    drawn_ = false;
    std::fill(bands_.begin(), bands_.end(), Span{});
}

QRect TCanvas::TakeDrawnArea() {
    QRect area;
    for (const Span& span : bands_) {
        if (span.Left < span.Right) {
            area |= SpanRect(span);
        }
    }
    ForgetDrawnArea();
    return area;
}

QRegion TCanvas::TakeDrawnRegion() {
    if (!drawn_) {
        return QRegion();
    }
    // Bands lie one below the other and hold one rectangle each: already the
    // banded order a region keeps, which setRects takes without sorting or
    // merging.
    QRect rects[64];
    std::vector<QRect> many;
    QRect* out = rects;
    if (bands_.size() > std::size(rects)) {
        many.resize(bands_.size());
        out = many.data();
    }
    int count = 0;
    for (const Span& span : bands_) {
        if (span.Left >= span.Right) {
            continue;
        }
        out[count++] = SpanRect(span);
    }
    ForgetDrawnArea();
    QRegion region;
    region.setRects(out, count);
    return region;
}

} // namespace platform
