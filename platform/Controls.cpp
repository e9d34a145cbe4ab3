#include "Controls.h"

#include "Application.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>

namespace traffic::platform {

namespace {

QColor ToQColor(TColor color) {
    return QColor(RedOf(color), GreenOf(color), BlueOf(color));
}

// Calls an event handler and shows what escapes it right there. An exception
// must not unwind through Qt's own frames on its way to the application:
// they are built without exception support, so their clean-up would be
// skipped (the event being delivered, the guards on the sender) and the
// signal's other receivers would never hear it.
void Dispatch(const TNotifyEvent& handler, TObject* sender) {
    if (!handler) {
        return;
    }
    try {
        handler(sender);
    } catch (...) {
        Application->ShowCurrentException();
    }
}

} // namespace

void ApplyFont(QWidget& widget, const TFontChoice& wanted) {
    QFont font;
    font.setFamilies(wanted.Families);
    font.setPixelSize(wanted.PixelHeight);
    font.setBold(wanted.Bold);
    widget.setFont(font);
    QPalette palette = widget.palette();
    palette.setColor(QPalette::ButtonText, ToQColor(wanted.Color));
    palette.setColor(QPalette::WindowText, ToQColor(wanted.Color));
    widget.setPalette(palette);
}

TForm::TForm(TApplication* /*Owner*/) : QWidget(nullptr) {}

void TForm::SetBounds(int left, int top, int width, int height) {
    Outer = QRect(left, top, width, height);
    FrameFitted = false;
    // Until the window manager has framed the window, the frame is unknown:
    // take the whole outer size as client area and fit once it is known.
    move(left, top);
    resize(width, height);
}

void TForm::SetColor(TColor color) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, ToQColor(color));
    setPalette(palette);
    setAutoFillBackground(true);
}

void TForm::FitFrame() {
    const QRect frame = frameGeometry();
    const QRect client = geometry();
    const int frameWidth = frame.width() - client.width();
    const int frameHeight = frame.height() - client.height();
    if (FrameFitted || (frameWidth == 0 && frameHeight == 0)) {
        return;
    }
    FrameFitted = true;
    resize(Outer.width() - frameWidth, Outer.height() - frameHeight);
    move(Outer.topLeft());
}

bool TForm::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
        event->type() == QEvent::Show) {
        FitFrame();
    }
    return handled;
}

void TForm::closeEvent(QCloseEvent* event) {
    event->ignore();
    Application->Terminate();
}

TButton::TButton(QWidget* parent, const QString& caption) : QPushButton(caption, parent) {
    setAutoDefault(false);
    connect(this, &QPushButton::clicked, this, [this] { Dispatch(OnClick, this); });
}

// Enter and the keypad's Enter press the focused button as Space does; a
// plain push button that is not a dialog's default would ignore them.
void TButton::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

TShape::TShape(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TShape::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), ToQColor(Pen.Color));
    painter.fillRect(rect().adjusted(1, 1, -1, -1), ToQColor(Brush.Color));
}

TPaintBox::TPaintBox(QWidget* parent, int width, int height)
    : QWidget(parent), Canvas(std::make_unique<TCanvas>(width, height)) {
    resize(width, height); // the widget shows the whole canvas, no more
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Repaint once per frame, when control is next back in a message step,
    // and only the area the frame drew, one rectangle per drawn tile.
    Canvas->OnFirstDraw = [this] {
        QMetaObject::invokeMethod(
            this, [this] { update(Canvas->TakeDrawnRegion()); }, Qt::QueuedConnection);
    };
}

void TPaintBox::paintEvent(QPaintEvent* event) {
    // Rectangle by rectangle, each clipped to itself: clipped to the whole
    // region instead, the painter would blend the image span by span and hand
    // the spans to a pool of threads.
    QPainter painter(this);
    const QImage view = Canvas->View();
    for (const QRect& area : event->region()) {
        painter.setClipRect(area);
        painter.drawImage(area, view, area);
    }
}

TTrackBar::TTrackBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    // A track bar paints its own face, whatever the form's colour; on a black
    // form its tick marks would vanish otherwise.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, ToQColor(clBtnFace));
    palette.setColor(QPalette::WindowText, ToQColor(clWindowText));
    setPalette(palette);
    setAutoFillBackground(true);
    connect(this, &QSlider::valueChanged, this, [this] { Dispatch(OnChange, this); });
}

} // namespace traffic::platform
