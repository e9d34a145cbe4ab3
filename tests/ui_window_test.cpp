// The main window as it opens: caption, placement, components, fonts, the
// track bar, the crossroads picture and the tab order.
#include "UiTestSupport.h"

#include <QSet>
#include <QSlider>
#include <QWindow>

#include <algorithm>
#include <cstdlib>

using namespace uitest;

namespace {

// One expected component: its object name, its bounds in form pixels and, for a button, its text.
// A null Caption marks a component that is not a button.
struct ComponentRow {
    const char* Name;
    int Left, Top, Width, Height;
    const char* Caption; // buttons only
};

// Two tests read this table: components() checks each row against the live widget, and
// formHasNoOtherComponents() takes the rows as the complete set of the form's direct children. A
// component added to the form therefore needs a row here, or the second test fails. Row order does
// not matter to either.
const ComponentRow Components[] = {
    {"PaintBox1", 24, 32, 737, 553, nullptr},
    {"Shape1", 560, 336, 105, 89, nullptr},
    {"Shape2", 577, 336, 7, 89, nullptr},
    {"Shape3", 641, 336, 7, 89, nullptr},
    {"Shape4", 609, 336, 7, 89, nullptr},
    {"Shape5", 560, 377, 105, 7, nullptr},
    {"Shape6", 560, 353, 105, 7, nullptr},
    {"Shape7", 560, 401, 105, 7, nullptr},
    {"Button1", 576, 48, 75, 25, "Setup"},
    {"Button2", 576, 88, 75, 25, "Run"},
    {"Button3", 576, 128, 75, 25, "Stop"},
    {"Button4", 560, 176, 105, 25, "Add Eastbound"},
    {"Button5", 560, 216, 105, 25, "Add Westbound"},
    {"Button6", 560, 256, 105, 25, "Add Northbound"},
    {"Button7", 560, 296, 105, 25, "Add Southbound"},
    {"Button8", 568, 344, 17, 17, "NW"},
    {"Button9", 600, 344, 17, 17, "N"},
    {"Button10", 632, 344, 17, 17, "NE"},
    {"Button11", 568, 368, 17, 17, "W"},
    {"Button12", 600, 368, 17, 17, "C"},
    {"Button13", 632, 368, 17, 17, "E"},
    {"Button14", 568, 392, 17, 17, "SW"},
    {"Button15", 600, 392, 17, 17, "S"},
    {"Button16", 632, 392, 17, 17, "SE"},
    {"TrackBar1", 536, 456, 150, 45, nullptr},
};

// Opaque colours in QRgb's alpha, red, green, blue order. The alpha byte has to be FF because the
// pixels read from a grab of the window are compared with it included.
constexpr QRgb Grey = 0xFF808080;
constexpr QRgb Green = 0xFF008000;

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data is not a test itself:
// it fills a table first, and the slot it is named after then runs once per row, reading the
// columns with QFETCH by the same name and type. Renaming one of a pair, or changing a column's
// type on one side only, breaks the link between them.
class UiWindowLayoutTest : public FormTestSuite {
    Q_OBJECT

private slots:

    void windowCaptionPlacementAndBackground() {
        QCOMPARE(Form1->windowTitle(), QString("Form1"));
        // The bounds are the outer ones; the client area is what the frame
        // leaves (all of it where the window system draws no frame).
        const QRect outer(396, 210, 790, 641);
        QCOMPARE(Form1->frameGeometry(), outer);
        // The client area is derived from the outer bounds, so the check holds with or without a
        // window frame. With margins of 2 left, 2 right, 16 top and 2 bottom, the expected
        // geometry is (398, 226) with size 786 x 623. windowHandle() is null until the native
        // window exists, so the form must have been created by now.
        QCOMPARE(Form1->geometry(), outer.marginsRemoved(Form1->windowHandle()->frameMargins()));

        // Nothing has been drawn yet, so the map area too shows the form.
        const QImage shot = Form1->grab().toImage();
        // A grab is measured in device pixels, so this holds only at a device pixel ratio of 1.
        // The pixel tests in this suite depend on that too, as they index grabs with form
        // coordinates.
        QCOMPARE(shot.size(), Form1->size());
        const QPoint corner(shot.width() - 1, shot.height() - 1);
        // The paint box covers x 24 to 760 and y 32 to 584, so (300, 250) lies inside it and the
        // other points lie around it.
        for (const QPoint p : {QPoint(0, 0), QPoint(12, 600), QPoint(300, 250), corner,
                               QPoint(700, 20), QPoint(540, 620)}) {
            QVERIFY2(shot.pixel(p) == Black, qPrintable(PixelText(shot.pixel(p))));
        }
    }

    void components_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("bounds");
        QTest::addColumn<QString>("caption");
        for (const ComponentRow& c : Components) {
            // A null caption becomes an empty string, which components() takes to mean that the
            // widget must not be a button with text.
            QTest::newRow(c.Name) << QString(c.Name) << QRect(c.Left, c.Top, c.Width, c.Height)
                                  << QString(c.Caption ? c.Caption : "");
        }
    }

    void components() {
        QFETCH(QString, name);
        QFETCH(QRect, bounds);
        QFETCH(QString, caption);

        QWidget* widget = Component(name);
        QVERIFY(widget);
        // Geometry is relative to the parent, so the bounds below count as form coordinates only
        // once the parent is known to be the form.
        QCOMPARE(widget->parentWidget(), static_cast<QWidget*>(Form1));
        QCOMPARE(widget->geometry(), bounds);
        QVERIFY(widget->isVisible());
        // The cast gives null for anything that is not a button. A row with a caption that names
        // another kind of widget then fails in the else branch instead of passing unnoticed.
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            QCOMPARE(button->text(), caption);
            QVERIFY(button->isEnabled());
        } else {
            QVERIFY(caption.isEmpty());
        }
    }

    void formHasNoOtherComponents() {
        QSet<QWidget*> expected;
        for (const ComponentRow& c : Components) {
            expected.insert(Component(c.Name));
        }
        // Only direct children are listed, so widgets that a component may create inside itself do
        // not count as extras.
        const QList<QWidget*> children =
            Form1->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        const QSet<QWidget*> actual(children.begin(), children.end());
        QCOMPARE(actual, expected);
    }

    void buttonFonts_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<bool>("bold");
        QTest::addColumn<QColor>("colour");
        // True where the button must have the form's own font. False asks for no comparison with
        // the form; it does not require the fonts to differ.
        QTest::addColumn<bool>("formFont");

        const QColor teal(0, 128, 128), green(0, 128, 0), maroon(128, 0, 0), red(255, 0, 0);
        QTest::newRow("Setup") << "Button1" << 11 << false << teal << false;
        QTest::newRow("Run") << "Button2" << 11 << false << green << false;
        QTest::newRow("Stop") << "Button3" << 11 << false << maroon << false;
        QTest::newRow("Add Eastbound") << "Button4" << 11 << false << QColor(Qt::black) << true;
        QTest::newRow("Add Westbound") << "Button5" << 11 << false << QColor(Qt::black) << true;
        QTest::newRow("Add Northbound") << "Button6" << 11 << false << QColor(Qt::black) << true;
        QTest::newRow("Add Southbound") << "Button7" << 11 << false << QColor(Qt::black) << true;
        // The names follow the button numbers from Button8 on: i = 4 gives "C" and Button12.
        const char* crossroads[] = {"NW", "N", "NE", "W", "C", "E", "SW", "S", "SE"};
        for (int i = 0; i < 9; ++i) {
            QTest::newRow(crossroads[i])
                << QString("Button%1").arg(8 + i) << 8 << true << red << false;
        }
    }

    void buttonFonts() {
        QFETCH(QString, name);
        QFETCH(int, pixelSize);
        QFETCH(bool, bold);
        QFETCH(QColor, colour);
        QFETCH(bool, formFont);

        QAbstractButton* button = ButtonNamed(name);
        QVERIFY(button);
        QCOMPARE(button->font().pixelSize(), pixelSize);
        QCOMPARE(button->font().bold(), bold);
        QCOMPARE(button->palette().color(QPalette::ButtonText), colour);
        if (formFont) {
            // QFont equality covers the family and other attributes as well, which the size and
            // weight checks above would miss.
            QCOMPARE(button->font(), Form1->font());
        }
    }

    void formFont() {
        QCOMPARE(Form1->font().pixelSize(), 11);
        QVERIFY(!Form1->font().bold());
    }

    void trackBar() {
        QSlider* bar = Form1->TrackBar1;
        QCOMPARE(bar->orientation(), Qt::Horizontal);
        // A plain QSlider runs from 0 to 99, stands at 0 and shows no ticks, so the maximum, value
        // and tick checks pass only if the form has set them.
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(bar->value(), 40);
        QCOMPARE(bar->tickInterval(), 1);
        QCOMPARE(bar->tickPosition(), QSlider::TicksBelow);
    }

    // Points of the crossroads picture in form pixels, away from the buttons
    // that sit on it.
    void crossroadsPicture_data() {
        QTest::addColumn<QPoint>("point");
        QTest::addColumn<QRgb>("colour");

        // Shape1 spans x 560 to 664 and y 336 to 424, the last pixel being left + width - 1. Its
        // outline is one pixel of black around a green fill, so (560, 336) is black and (561, 337)
        // already green.
        QTest::newRow("field top-left corner") << QPoint(560, 336) << Black;
        QTest::newRow("field top edge") << QPoint(600, 336) << Black;
        QTest::newRow("field left edge") << QPoint(560, 340) << Black;
        QTest::newRow("field right edge") << QPoint(664, 340) << Black;
        QTest::newRow("field bottom edge") << QPoint(600, 424) << Black;
        QTest::newRow("field bottom-right corner") << QPoint(664, 424) << Black;
        QTest::newRow("field inside, top left") << QPoint(561, 337) << Green;
        QTest::newRow("field inside, top") << QPoint(595, 340) << Green;
        QTest::newRow("field inside, bottom right") << QPoint(663, 423) << Green;
        QTest::newRow("outside the field") << QPoint(559, 340) << Black;

        // Vertical strips, across between the button rows.
        QTest::newRow("Shape2 left edge") << QPoint(577, 364) << Green;
        // Shape2 is 7 pixels wide from x = 577: green edges at 577 and 583, grey from 578 to 582.
        // Row 364 is clear because the first button row ends at y = 360 and the second starts at
        // 368.
        QTest::newRow("Shape2 first grey") << QPoint(578, 364) << Grey;
        QTest::newRow("Shape2 last grey") << QPoint(582, 364) << Grey;
        QTest::newRow("Shape2 right edge") << QPoint(583, 364) << Green;
        QTest::newRow("Shape2 beside") << QPoint(584, 364) << Green;
        // The strips lie above the field, so where a strip ends on the field's black outline its
        // own green edge shows instead.
        QTest::newRow("Shape2 top edge over the outline") << QPoint(580, 336) << Green;
        QTest::newRow("Shape2 below its top edge") << QPoint(580, 337) << Grey;
        QTest::newRow("Shape3 left edge") << QPoint(641, 388) << Green;
        QTest::newRow("Shape3 grey") << QPoint(644, 388) << Grey;
        QTest::newRow("Shape3 right edge") << QPoint(647, 388) << Green;
        QTest::newRow("Shape4 left edge") << QPoint(609, 412) << Green;
        QTest::newRow("Shape4 grey") << QPoint(612, 412) << Grey;
        QTest::newRow("Shape4 right edge") << QPoint(615, 412) << Green;
        QTest::newRow("Shape4 bottom edge over the outline") << QPoint(612, 424) << Green;

        // Horizontal strips, down between the button columns.
        QTest::newRow("Shape6 top edge") << QPoint(592, 353) << Green;
        // Column 592 falls between the buttons ending at x = 584 and those starting at 600, and
        // misses the vertical strips, so only the horizontal strip is sampled.
        QTest::newRow("Shape6 first grey") << QPoint(592, 354) << Grey;
        QTest::newRow("Shape6 last grey") << QPoint(592, 358) << Grey;
        QTest::newRow("Shape6 bottom edge") << QPoint(592, 359) << Green;
        QTest::newRow("Shape6 left edge over the outline") << QPoint(560, 356) << Green;
        QTest::newRow("Shape6 right of its left edge") << QPoint(561, 356) << Grey;
        QTest::newRow("Shape5 top edge") << QPoint(592, 377) << Green;
        QTest::newRow("Shape5 grey") << QPoint(592, 380) << Grey;
        QTest::newRow("Shape5 bottom edge") << QPoint(592, 383) << Green;
        QTest::newRow("Shape7 top edge") << QPoint(624, 401) << Green;
        QTest::newRow("Shape7 grey") << QPoint(624, 404) << Grey;
        QTest::newRow("Shape7 bottom edge") << QPoint(624, 407) << Green;
        QTest::newRow("Shape7 right edge over the outline") << QPoint(664, 404) << Green;
    }

    void crossroadsPicture() {
        QFETCH(QPoint, point);
        QFETCH(QRgb, colour);

        // Grabbing the form renders its children too, so each sample reflects their stacking order
        // as well as their colours.
        const QImage shot = Form1->grab().toImage();
        QCOMPARE(PixelText(shot.pixel(point)), PixelText(colour));
    }

    // Each crossroads button hides the crossing of its two strips entirely:
    // every pixel of the crossing belongs to the button.
    void crossroadsButtonsCoverTheirCrossings_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("vertical");
        QTest::addColumn<QString>("horizontal");

        // Both lists run in screen order, not by number: the columns stand at x = 577, 609 and
        // 641, the rows at y = 353, 377 and 401. For i = 5, "E" is Button13 over column 2, Shape3,
        // and row 1, Shape5.
        const char* columns[] = {"Shape2", "Shape4", "Shape3"};
        const char* rows[] = {"Shape6", "Shape5", "Shape7"};
        const char* names[] = {"NW", "N", "NE", "W", "C", "E", "SW", "S", "SE"};
        for (int i = 0; i < 9; ++i) {
            QTest::newRow(names[i]) << QString("Button%1").arg(8 + i) << QString(columns[i % 3])
                                    << QString(rows[i / 3]);
        }
    }

    void crossroadsButtonsCoverTheirCrossings() {
        QFETCH(QString, button);
        QFETCH(QString, vertical);
        QFETCH(QString, horizontal);

        QWidget* b = Component(button);
        const QRect crossing =
            Component(vertical)->geometry().intersected(Component(horizontal)->geometry());
        // Both strips are 7 pixels thick. Checking the size first also keeps the loops below from
        // passing without looking at a pixel, as they would for an empty crossing.
        QCOMPARE(crossing.size(), QSize(7, 7));
        QVERIFY(b->geometry().contains(crossing));
        // On screen the button's own picture covers the crossing (up to the
        // blending of its antialiased frame with what lies below), and a
        // click anywhere on it reaches the button.
        const QImage shown = Form1->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const QImage own = b->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        for (int y = crossing.top(); y <= crossing.bottom(); ++y) {
            for (int x = crossing.left(); x <= crossing.right(); ++x) {
                // childAt() returns the topmost visible child at a point, so this fails if a strip
                // is stacked above the button.
                QCOMPARE(Form1->childAt(x, y), b);
                const QRgb a = shown.pixel(x, y);
                // The button's own grab starts at its top-left corner, so form coordinates are
                // shifted by its position: for NW, (577, 353) becomes (9, 9).
                const QRgb e = own.pixel(QPoint(x, y) - b->pos());
                // The largest difference in any one colour channel, not a sum, so the limit of 16
                // applies to red, green and blue separately.
                const int distance =
                    std::max({std::abs(qRed(a) - qRed(e)), std::abs(qGreen(a) - qGreen(e)),
                              std::abs(qBlue(a) - qBlue(e))});
                QVERIFY2(distance <= 16, qPrintable(QString("(%1,%2): shown %3, button %4")
                                                        .arg(x)
                                                        .arg(y)
                                                        .arg(PixelText(a))
                                                        .arg(PixelText(e))));
            }
        }
    }

    void tabOrder() {
        // Button1 stands at both ends, so the last Tab also checks that the focus wraps round from
        // the track bar.
        const QList<QWidget*> chain = {
            Form1->Button1,  Form1->Button2,   Form1->Button3,  Form1->Button4,  Form1->Button5,
            Form1->Button6,  Form1->Button7,   Form1->Button8,  Form1->Button9,  Form1->Button10,
            Form1->Button11, Form1->Button12,  Form1->Button13, Form1->Button14, Form1->Button15,
            Form1->Button16, Form1->TrackBar1, Form1->Button1,
        };
        Form1->Button1->setFocus(Qt::OtherFocusReason);
        // focusWidget() reports a widget only while its window is active, so this confirms the
        // starting point before any key is sent.
        QCOMPARE(QApplication::focusWidget(), chain.front());
        for (qsizetype i = 1; i < chain.size(); ++i) {
            // The key goes to the form, which moves the focus on from whichever child has it.
            // Checking after every Tab makes the test stop at the first widget out of order.
            QTest::keyClick(Form1, Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), chain[i]);
        }
    }
};

// The class is defined only in this source file, so callers get it as a QObject that they own. The
// test program picks a single suite by its meta-object class name, here UiWindowLayoutTest, so
// renaming the class changes the argument that selects it.
std::unique_ptr<QObject> uitest::MakeWindowLayoutTests() {
    return std::make_unique<UiWindowLayoutTest>();
}

#include "ui_window_test.moc"
