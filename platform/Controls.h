// The control kinds the main window is built from, on Qt widgets: a form, a
// push button, a shape, a paint box with a canvas and a track bar. Each is
// placed by left, top, width and height in its parent's client pixels.
#pragma once

#include "Canvas.h"
#include "Colors.h"

#include <QPushButton>
#include <QSlider>
#include <QWidget>
#include <functional>
#include <memory>

namespace traffic::platform {

class TApplication;
using TObject = QObject;
using TNotifyEvent = std::function<void(TObject* Sender)>;

// A font as a control asks for it: families in order of preference, size,
// weight and colour.
struct TFontChoice {
    // Tried in order; the first one installed wins, Qt picks the nearest
    // otherwise.
    QStringList Families;
    int PixelHeight;
    bool Bold = false;
    TColor Color = clWindowText;
};

void ApplyFont(QWidget& widget, const TFontChoice& font);

// A top-level window. A close request asks the application to terminate; it
// neither hides nor destroys the window.
class TForm : public QWidget {
public:
    explicit TForm(TApplication* Owner);

    // Outer position and size, frame included where the window manager
    // reports one.
    void SetBounds(int left, int top, int width, int height);
    void SetColor(TColor color);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void FitFrame();
    QRect Outer;
    bool FrameFitted = false;
};

class TButton : public QPushButton {
public:
    TButton(QWidget* parent, const QString& caption);
    TNotifyEvent OnClick;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// A plain rectangle filled with Brush and outlined one pixel wide in Pen.
class TShape : public QWidget {
public:
    explicit TShape(QWidget* parent);
    TPen Pen;
    TBrush Brush;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A transparent area with a canvas. What the canvas drew stays on screen and
// comes back whenever the area is repainted; what it never drew shows the
// parent's background.
class TPaintBox : public QWidget {
public:
    TPaintBox(QWidget* parent, int width, int height);
    const std::unique_ptr<TCanvas> Canvas;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class TTrackBar : public QSlider {
public:
    explicit TTrackBar(QWidget* parent);
    TNotifyEvent OnChange;
};

} // namespace traffic::platform
