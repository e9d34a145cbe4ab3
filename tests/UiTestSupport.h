// Shared helpers of the window tests: the application's world made fresh and
// a fresh main form per test, whole-world comparisons, posted clicks for
// driving the tick loop, and the colours the map is drawn in.
//
// The loop tests never wait for time to pass. A Run handler returns only once
// a Stop has been taken, so every Stop (and every probe that should run
// inside a pass) is posted before the Run is clicked: the first message step
// of the pass takes them in the order they were posted.
#pragma once

#include "Application.h"
#include "SimulationLoop.h"
#include "Unit1.h"
#include "VehicleEntry.h"
#include "WorldReset.h"
#include "WorldSnapshot.h"
#include "WorldState.h"

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QtTest/QtTest>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace uitest {

// --- The suites, run one after the other by ui_main.cpp ---------------------

std::unique_ptr<QObject> MakeWindowLayoutTests();
std::unique_ptr<QObject> MakeControlTests();
std::unique_ptr<QObject> MakeLoopTests();
std::unique_ptr<QObject> MakeMapTests();
std::unique_ptr<QObject> MakeApplicationTests();

// --- The world -------------------------------------------------------------------

// The application's one world: the buttons change it, the loop steps it and
// the map shows it. A copy of it is a snapshot; the tests compare copies.
using traffic::ui::TheWorld;
using worldtest::CountCells;
using worldtest::Replayed;

// What differs between two worlds; empty when nothing does.
inline QString Difference(const traffic::TWorld& a, const traffic::TWorld& b) {
    return QString::fromStdString(worldtest::Differences(a, b));
}

// Fails the test, listing the differences, unless the world is `expected`.
#define UI_COMPARE_WORLD(actual, expected)                                                         \
    QVERIFY2(Difference((actual), (expected)).isEmpty(),                                           \
             qPrintable(Difference((actual), (expected))))

// --- The form ------------------------------------------------------------------

// Every component of the main form, by the name the form gives it.
inline QWidget* Component(const QString& name) {
    const std::pair<const char*, QWidget*> all[] = {
        {"PaintBox1", Form1->PaintBox1}, {"Shape1", Form1->Shape1},
        {"Shape2", Form1->Shape2},       {"Shape3", Form1->Shape3},
        {"Shape4", Form1->Shape4},       {"Shape5", Form1->Shape5},
        {"Shape6", Form1->Shape6},       {"Shape7", Form1->Shape7},
        {"Button1", Form1->Button1},     {"Button2", Form1->Button2},
        {"Button3", Form1->Button3},     {"Button4", Form1->Button4},
        {"Button5", Form1->Button5},     {"Button6", Form1->Button6},
        {"Button7", Form1->Button7},     {"Button8", Form1->Button8},
        {"Button9", Form1->Button9},     {"Button10", Form1->Button10},
        {"Button11", Form1->Button11},   {"Button12", Form1->Button12},
        {"Button13", Form1->Button13},   {"Button14", Form1->Button14},
        {"Button15", Form1->Button15},   {"Button16", Form1->Button16},
        {"TrackBar1", Form1->TrackBar1},
    };
    for (const auto& [componentName, widget] : all) {
        if (name == QLatin1String(componentName)) {
            return widget;
        }
    }
    return nullptr;
}

inline QAbstractButton* ButtonNamed(const QString& name) {
    return qobject_cast<QAbstractButton*>(Component(name));
}

// Counts the message steps a test takes. A loop that never takes the Stop
// waiting for it would run forever; past the budget every further step asks
// the loops to stop, so such a test fails at once instead of hanging.
class MessageStepBudget {
public:
    static constexpr int Steps = 500;

    void Start() {
        steps_ = 0;
        exceeded_ = false;
        connection_ = QObject::connect(QAbstractEventDispatcher::instance(),
                                       &QAbstractEventDispatcher::awake, [this] {
                                           if (++steps_ > Steps) {
                                               exceeded_ = true;
                                               traffic::ui::RequestStop();
                                           }
                                       });
    }

    // True when the budget ran out.
    bool Finish() {
        QObject::disconnect(connection_);
        return exceeded_;
    }

private:
    QMetaObject::Connection connection_;
    int steps_ = 0;
    bool exceeded_ = false;
};

// What the queued calls of the running test are bound to. It goes with the
// test, so calls a failed test left waiting (whose captures are gone) are
// dropped instead of run.
inline QObject*& CallContext() {
    static QObject* context = nullptr;
    return context;
}

// Puts a fresh world and a fresh, shown and active main form in place for one
// test, and takes the form away again. Loop counters are process-wide, so
// tests read them relative to Begin.
class FormFixture {
public:
    void Begin() {
        calls_ = std::make_unique<QObject>();
        CallContext() = calls_.get();
        traffic::ResetWorldToLoadState(TheWorld);
        Form1 = new TForm1(traffic::platform::Application);
        owned_ = Form1;
        Form1->show();
        QApplication::setActiveWindow(Form1);
        FlushMessages();
        passesAtStart_ = traffic::ui::PassesRun();
        budget_.Start();
    }

    // Returns false when the test ran out of message steps: some loop went on
    // past the Stop it was given and had to be stopped by force.
    [[nodiscard]] bool End() {
        const bool exceeded = budget_.Finish();
        CallContext() = nullptr;
        calls_.reset();
        delete owned_.data();
        Form1 = nullptr;
        // A close request a test left behind: the message loop forgets it on
        // its way out, and returns at once since it was already given.
        if (traffic::platform::Application->Terminated()) {
            traffic::platform::Application->Run();
        }
        FlushMessages();
        return !exceeded;
    }

    // For the tests of the application's own message loop: replaces the
    // test's form with one the application creates, owns and destroys.
    void UseApplicationForm() {
        delete owned_.data();
        traffic::platform::Application->CreateForm(Form1);
    }

    std::uint64_t PassesSinceBegin() const { return traffic::ui::PassesRun() - passesAtStart_; }

    // Handles what is already waiting, twice over so that events posted while
    // handling the first round are taken too. Never waits.
    static void FlushMessages() {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

private:
    std::unique_ptr<QObject> calls_;
    MessageStepBudget budget_;
    QPointer<QWidget> owned_;
    std::uint64_t passesAtStart_ = 0;
};

// The base of every window suite: each test function gets a fresh world and a
// fresh main form, and fails when a loop it started did not stop when asked.
class FormTestSuite : public QObject {
    Q_OBJECT

protected:
    FormFixture fixture_;

private slots:
    void init() { fixture_.Begin(); }
    void cleanup() {
        QVERIFY2(fixture_.End(), "a loop did not stop when asked; stopped after too many steps");
    }
};

// --- Posted input ----------------------------------------------------------------

// A click taken at the next message step, as a click the user made while a
// handler was busy.
inline void QueueClick(QAbstractButton* button) {
    QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
}

// Any call, taken at the next message step in posting order with the clicks.
template <class F>
void QueueCall(F call) {
    QMetaObject::invokeMethod(CallContext(), std::move(call), Qt::QueuedConnection);
}

// Run with a Stop already waiting: exactly one pass.
inline void RunOnePass() {
    QueueClick(Form1->Button3);
    QTest::mouseClick(Form1->Button2, Qt::LeftButton);
}

// --- Map colours -------------------------------------------------------------------

inline constexpr QRgb GrassColour = 0xFF008000;
inline constexpr QRgb RoadColour = 0xFF808080;
inline constexpr QRgb VehicleColour = 0xFFA6CAF0;
inline constexpr QRgb Black = 0xFF000000;

// The colour a cell code is drawn in; none for codes the map does not draw.
inline std::optional<QRgb> CellColour(std::int32_t code) {
    switch (code) {
    case traffic::cellGrass:
        return GrassColour;
    case traffic::cellRoad:
    case traffic::cellSignal:
        return RoadColour;
    case traffic::cellVehicle:
        return VehicleColour;
    default:
        return std::nullopt;
    }
}

inline QString PixelText(QRgb p) {
    return QString("(%1,%2,%3,a%4)").arg(qRed(p)).arg(qGreen(p)).arg(qBlue(p)).arg(qAlpha(p));
}

inline constexpr int MapWidth = traffic::GridWidth * traffic::CellPixels;
inline constexpr int MapHeight = traffic::GridHeight * traffic::CellPixels;

// Compares a canvas image with the map of grid, pixel by pixel: each cell the
// 5 x 5 square at (5x, 5y) in its code's colour; cells with codes the map does
// not draw as in before; everything right of and below the map untouched
// (transparent). The first mismatch, or an empty string.
inline QString MapDifference(const QImage& actual,
                             const std::int32_t (&grid)[traffic::GridWidth][traffic::GridHeight],
                             const QImage& before) {
    for (int py = 0; py < actual.height(); ++py) {
        for (int px = 0; px < actual.width(); ++px) {
            const QRgb got = actual.pixel(px, py);
            if (px >= MapWidth || py >= MapHeight) {
                if (qAlpha(got) != 0) {
                    return QString("pixel (%1,%2) off the map: %3")
                        .arg(px)
                        .arg(py)
                        .arg(PixelText(got));
                }
                continue;
            }
            const int x = px / traffic::CellPixels;
            const int y = py / traffic::CellPixels;
            const QRgb want = CellColour(grid[x][y]).value_or(before.pixel(px, py));
            if (got != want) {
                return QString("pixel (%1,%2) of cell (%3,%4), code %5: %6, expected %7")
                    .arg(px)
                    .arg(py)
                    .arg(x)
                    .arg(y)
                    .arg(grid[x][y])
                    .arg(PixelText(got))
                    .arg(PixelText(want));
            }
        }
    }
    return {};
}

inline QImage BlankCanvasImage() {
    QImage image(Form1->PaintBox1->Canvas->Image().size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

inline QRgb CanvasPixelOfCell(std::int32_t x, std::int32_t y) {
    return Form1->PaintBox1->Canvas->Image().pixel(x * traffic::CellPixels + 2,
                                                   y * traffic::CellPixels + 2);
}

} // namespace uitest
