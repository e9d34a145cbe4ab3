// A drawing surface backed by an image. Rectangles are written straight into
// the image's pixels, so a full map of 8,000 squares costs microseconds; the
// widget that shows the canvas copies the image to the screen.
//
// Pixels never drawn stay transparent, so whatever lies behind the canvas
// shows through them.
#pragma once

#include "Colors.h"

#include <QImage>
#include <QRect>
#include <functional>

namespace platform {

class TCanvas {
public:
    struct TPen {
        TColor Color = clBlack;
    };
    struct TBrush {
        TColor Color = 0xFFFFFF;
    };

    TCanvas(int width, int height);

    TPen Pen;
    TBrush Brush;

    // Outlines with the pen and fills with the brush the pixels X1..X2-1 by
    // Y1..Y2-1, clipped to the canvas.
    void Rectangle(int X1, int Y1, int X2, int Y2);

    const QImage& Image() const { return image_; }

    // The area drawn since the last call, then forgets it.
    QRect TakeDrawnArea();

    // Called when the first rectangle after TakeDrawnArea is drawn, so that
    // whoever shows the canvas can schedule one repaint for a whole frame.
    std::function<void()> OnFirstDraw;

private:
    QImage image_;
    int left_ = 0, top_ = 0, right_ = 0, bottom_ = 0; // drawn area, empty when equal
};

} // namespace platform
