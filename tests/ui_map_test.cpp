// The map: what each pass draws on the canvas, what the renderer does on a
// canvas of its own, and what the window shows of the canvas between passes.
#include "MapRenderer.h"
#include "ScenarioSetup.h"
#include "UiTestSupport.h"
#include "VehicleMovement.h"

#include <QScreen>

using namespace uitest;

namespace {

// The map area of the window: the paint box's top-left 500 x 400 pixels.
const QRect MapArea(24, 32, MapWidth, MapHeight);

QImage WindowPicture() {
    return Form1->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// What the screen holds of the window: the last frame the window flushed,
// not a fresh rendering.
QImage ScreenPicture() {
    return Form1->screen()
        ->grabWindow(Form1->winId())
        .toImage()
        .convertToFormat(QImage::Format_ARGB32);
}

// Compares the map area of a picture of the window with the canvas; the
// first mismatch, or an empty string.
QString MapAreaDifference(const QImage& picture, const QImage& canvas) {
    for (int y = 0; y < MapHeight; ++y) {
        for (int x = 0; x < MapWidth; ++x) {
            const QRgb shown = picture.pixel(MapArea.topLeft() + QPoint(x, y));
            if (shown != canvas.pixel(x, y)) {
                return QString("map pixel (%1,%2): shown %3, canvas %4")
                    .arg(x)
                    .arg(y)
                    .arg(PixelText(shown))
                    .arg(PixelText(canvas.pixel(x, y)));
            }
        }
    }
    return {};
}

enum WorldKind { FreshWorld, ScenarioWorld, MovedWorldWithUndrawableCodes };

void Prepare(WorldKind kind) {
    if (kind == FreshWorld) {
        return;
    }
    traffic::SetupWorld(TheWorld);
    if (kind == MovedWorldWithUndrawableCodes) {
        traffic::AddNorthbound(TheWorld);
        traffic::AddWestbound(TheWorld);
        for (int i = 0; i < 7; ++i) {
            traffic::StepAllVehicles(TheWorld);
        }
        TheWorld.TrafficGrid[10][10] = 7;
        TheWorld.TrafficGrid[50][40] = -1;
        TheWorld.TrafficGrid[99][79] = 4;
    }
}

} // namespace

class UiMapTest : public FormTestSuite {
    Q_OBJECT

private:
    // The ways the window comes to paint its map area again, and a fresh
    // rendering of the whole window besides.
    enum Repaint { AfterMessageSteps, Forced, HiddenAndShown, FreshRendering };

    // Lets the window paint its map area again in one of those ways.
    static void PaintMapAreaAgain(int how) {
        FormFixture::FlushMessages();
        if (how == Forced) {
            Form1->PaintBox1->repaint();
        } else if (how == HiddenAndShown) {
            Form1->hide();
            Form1->show();
            FormFixture::FlushMessages();
        }
    }

private slots:

    // Every pass draws the world as it stood when the pass took its input.
    void eachPassDrawsTheWholeWorld() {
        traffic::SetupWorld(TheWorld);
        Form1->ButtonClickNorthbound(nullptr);
        Form1->ButtonClickEastbound(nullptr);
        Form1->ButtonClickC(nullptr);
        for (int pass = 0; pass < 5; ++pass) {
            const traffic::TWorld drawn = TheWorld;
            RunOnePass();
            const QString difference = MapDifference(Form1->PaintBox1->Canvas->Image(),
                                                     drawn.TrafficGrid, BlankCanvasImage());
            QVERIFY2(difference.isEmpty(),
                     qPrintable(QString("pass %1: %2").arg(pass).arg(difference)));
        }
    }

    // A cell whose code the map does not know is skipped and keeps the
    // pixels it had; the known codes next to it are drawn over.
    void undrawableCodeKeepsItsPixels_data() {
        QTest::addColumn<std::int32_t>("code");
        QTest::addColumn<bool>("kept");
        QTest::newRow("-1") << std::int32_t(-1) << true;
        QTest::newRow("4") << std::int32_t(4) << true;
        QTest::newRow("7") << std::int32_t(7) << true;
        QTest::newRow("1000000") << std::int32_t(1000000) << true;
        QTest::newRow("grass is drawn") << traffic::cellGrass << false;
        QTest::newRow("road is drawn") << traffic::cellRoad << false;
        QTest::newRow("vehicle is drawn") << traffic::cellVehicle << false;
        QTest::newRow("signal is drawn") << traffic::cellSignal << false;
    }

    void undrawableCodeKeepsItsPixels() {
        QFETCH(std::int32_t, code);
        QFETCH(bool, kept);

        traffic::SetupWorld(TheWorld);
        RunOnePass();
        traffic::platform::TCanvas& canvas = *Form1->PaintBox1->Canvas;
        canvas.Pen.Color = traffic::platform::clRed;
        canvas.Brush.Color = traffic::platform::clRed;
        canvas.Rectangle(50, 50, 55, 55);
        TheWorld.TrafficGrid[10][10] = code;
        const QImage previous = canvas.Image();
        const traffic::TWorld drawn = TheWorld;

        RunOnePass();

        const QString difference = MapDifference(canvas.Image(), drawn.TrafficGrid, previous);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        QCOMPARE(CanvasPixelOfCell(10, 10) == qRgb(255, 0, 0), kept);
    }

    // The renderer on a canvas of its own, as the headless driver uses it.
    void drawMapOnAStandAloneCanvas_data() {
        QTest::addColumn<int>("world");
        QTest::addColumn<QSize>("size");
        QTest::newRow("fresh world") << int(FreshWorld) << QSize(MapWidth, MapHeight);
        QTest::newRow("scenario") << int(ScenarioWorld) << QSize(MapWidth, MapHeight);
        QTest::newRow("moved, undrawable codes")
            << int(MovedWorldWithUndrawableCodes) << QSize(MapWidth, MapHeight);
        QTest::newRow("larger canvas") << int(ScenarioWorld) << QSize(737, 553);
        QTest::newRow("smaller canvas") << int(ScenarioWorld) << QSize(123, 77);
    }

    void drawMapOnAStandAloneCanvas() {
        QFETCH(int, world);
        QFETCH(QSize, size);

        Prepare(WorldKind(world));
        traffic::platform::TCanvas canvas(size.width(), size.height());
        QImage blank(size, QImage::Format_ARGB32_Premultiplied);
        blank.fill(Qt::transparent);

        traffic::render::DrawMap(TheWorld, canvas);

        const QString difference = MapDifference(canvas.Image(), TheWorld.TrafficGrid, blank);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    void beforeTheFirstPassTheMapAreaIsBlack() {
        traffic::SetupWorld(TheWorld);
        const QImage picture = WindowPicture();
        for (int y = MapArea.top(); y <= MapArea.bottom(); ++y) {
            for (int x = MapArea.left(); x <= MapArea.right(); ++x) {
                QVERIFY2(
                    picture.pixel(x, y) == Black,
                    qPrintable(
                        QString("(%1,%2): %3").arg(x).arg(y).arg(PixelText(picture.pixel(x, y)))));
            }
        }
    }

    // Once drawn, the picture stays: whatever makes the window paint the map
    // area again brings back the last picture, never the black background.
    void theLastPictureStaysOnScreen_data() {
        QTest::addColumn<int>("how");
        QTest::newRow("message steps after the pass") << int(AfterMessageSteps);
        QTest::newRow("repaint") << int(Forced);
        QTest::newRow("hidden and shown again") << int(HiddenAndShown);
        QTest::newRow("fresh rendering") << int(FreshRendering);
    }

    void theLastPictureStaysOnScreen() {
        QFETCH(int, how);

        traffic::SetupWorld(TheWorld);
        RunOnePass();
        QImage picture;
        if (how == FreshRendering) {
            picture = WindowPicture();
        } else {
            PaintMapAreaAgain(how);
            picture = ScreenPicture();
        }

        QCOMPARE(picture.size(), Form1->size());
        const QImage& canvas = Form1->PaintBox1->Canvas->Image();
        QVERIFY(canvas.pixel(0, 0) != Black);
        const QString difference = MapAreaDifference(picture, canvas);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    // Passes draw only what changed; after any number of them, with cells
    // set to codes the map does not draw, the canvas and the screen hold
    // what a full redraw of a canvas with the same history holds, also once
    // the window has painted the map area again on its own.
    void passesMatchAFullRedraw_data() {
        QTest::addColumn<int>("how");
        QTest::newRow("message steps after the passes") << int(AfterMessageSteps);
        QTest::newRow("forced repaint") << int(Forced);
        QTest::newRow("hidden and shown again") << int(HiddenAndShown);
    }

    void passesMatchAFullRedraw() {
        QFETCH(int, how);

        traffic::SetupWorld(TheWorld);
        traffic::platform::TCanvas reference(Form1->PaintBox1->width(), Form1->PaintBox1->height());
        const std::int32_t codes[] = {-1, 4, traffic::cellGrass, traffic::cellVehicle, 9};
        for (int pass = 0; pass < 30; ++pass) {
            if (pass % 4 == 0) {
                Form1->ButtonClickEastbound(nullptr);
                Form1->ButtonClickC(nullptr);
            }
            // Once drawn: a cell never drawn would show the form through it.
            if (pass % 5 == 0 && pass > 0) {
                TheWorld.TrafficGrid[(pass * 7) % 100][(pass * 11) % 80] = codes[pass % 5];
            }
            if (pass == 17) {
                traffic::SetupWorld(TheWorld);
            }
            traffic::render::DrawMap(TheWorld, reference);
            RunOnePass();
        }
        PaintMapAreaAgain(how);

        const QImage canvas = Form1->PaintBox1->Canvas->Image();
        QVERIFY(canvas == reference.Image());
        const QString shown = MapAreaDifference(ScreenPicture(), canvas);
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
    }

    // While stopped, the buttons change the world but not the picture; the
    // next Run shows the change.
    void stoppedButtonsLeaveThePictureUntilTheNextRun_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("setupFirst");
        QTest::newRow("Setup") << "Button1" << false;
        QTest::newRow("Add Eastbound") << "Button4" << true;
        QTest::newRow("Add Westbound") << "Button5" << true;
        QTest::newRow("Add Northbound") << "Button6" << true;
        QTest::newRow("Add Southbound") << "Button7" << true;
        QTest::newRow("NW") << "Button8" << true;
        QTest::newRow("C") << "Button12" << true;
        QTest::newRow("SE") << "Button16" << true;
    }

    void stoppedButtonsLeaveThePictureUntilTheNextRun() {
        QFETCH(QString, button);
        QFETCH(bool, setupFirst);

        if (setupFirst) {
            traffic::SetupWorld(TheWorld);
        }
        RunOnePass();
        FormFixture::FlushMessages();
        const QImage canvasBefore = Form1->PaintBox1->Canvas->Image();
        const QImage screenBefore = ScreenPicture();
        const traffic::TWorld worldBefore = TheWorld;

        QTest::mouseClick(ButtonNamed(button), Qt::LeftButton);
        FormFixture::FlushMessages();

        QVERIFY(!Difference(TheWorld, worldBefore).isEmpty());
        QVERIFY(Form1->PaintBox1->Canvas->Image() == canvasBefore);
        const QString unchanged = MapAreaDifference(ScreenPicture(), canvasBefore);
        QVERIFY2(unchanged.isEmpty(), qPrintable(unchanged));
        QVERIFY(MapAreaDifference(screenBefore, canvasBefore).isEmpty());

        const traffic::TWorld drawn = TheWorld;
        RunOnePass();
        FormFixture::FlushMessages();
        const QImage& canvas = Form1->PaintBox1->Canvas->Image();
        const QString difference = MapDifference(canvas, drawn.TrafficGrid, BlankCanvasImage());
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        const QString shown = MapAreaDifference(ScreenPicture(), canvas);
        QVERIFY2(shown.isEmpty(), qPrintable(shown));
    }
};

std::unique_ptr<QObject> uitest::MakeMapTests() {
    return std::make_unique<UiMapTest>();
}

#include "ui_map_test.moc"
