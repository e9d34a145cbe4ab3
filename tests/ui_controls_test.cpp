// The controls and what they do to the world: every button by a mouse click
// and by the keyboard, every handler called on its own, and the track bar.
#include "ScenarioSetup.h"
#include "SignalControl.h"
#include "UiTestSupport.h"
#include "VehicleMovement.h"

using namespace uitest;

namespace {

// How a button is pressed: a click delivered to the button, a click on the
// window at the button's place (so whatever lies on top takes it), or Space
// with the button focused.
enum Trigger { ClickOnButton, ClickOnWindow, SpaceKey };

enum Effect { BuildsScenario, AddsVehicle, FlipsCrossroads, RequestsStop };

struct ButtonRow {
    const char* Caption;
    const char* Button;
    Effect What;
    // AddsVehicle: the entry cell of lane 1 and the heading;
    // FlipsCrossroads: the crossroads' centre.
    QPoint Cell;
    std::int32_t Heading;
};

const ButtonRow ButtonRows[] = {
    {"Setup", "Button1", BuildsScenario, {}, 0},
    {"Stop", "Button3", RequestsStop, {}, 0},
    {"Add Eastbound", "Button4", AddsVehicle, {1, 41}, traffic::hdEast},
    {"Add Westbound", "Button5", AddsVehicle, {99, 39}, traffic::hdWest},
    {"Add Northbound", "Button6", AddsVehicle, {51, 79}, traffic::hdNorth},
    {"Add Southbound", "Button7", AddsVehicle, {49, 1}, traffic::hdSouth},
    {"NW", "Button8", FlipsCrossroads, {25, 20}, 0},
    {"N", "Button9", FlipsCrossroads, {50, 20}, 0},
    {"NE", "Button10", FlipsCrossroads, {75, 20}, 0},
    {"W", "Button11", FlipsCrossroads, {25, 40}, 0},
    {"C", "Button12", FlipsCrossroads, {50, 40}, 0},
    {"E", "Button13", FlipsCrossroads, {75, 40}, 0},
    {"SW", "Button14", FlipsCrossroads, {25, 60}, 0},
    {"S", "Button15", FlipsCrossroads, {50, 60}, 0},
    {"SE", "Button16", FlipsCrossroads, {75, 60}, 0},
};

void Press(QAbstractButton* button, Trigger trigger) {
    switch (trigger) {
    case ClickOnButton:
        QTest::mouseClick(button, Qt::LeftButton);
        break;
    case ClickOnWindow:
        QTest::mouseClick(Form1->windowHandle(), Qt::LeftButton, {},
                          button->mapTo(Form1, button->rect().center()));
        break;
    case SpaceKey:
        button->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), button);
        QTest::keyClick(button, Qt::Key_Space);
        break;
    }
}

using Handler = void (TForm1::*)(platform::TObject*);

struct HandlerRow {
    const char* Name;
    Handler Call;
    void (*Reference)();
    bool SetupFirst;
    bool RunsAPass;
    bool ChangesWorld;
};

const HandlerRow HandlerRows[] = {
    {"ButtonClickSetup", &TForm1::ButtonClickSetup, traffic::SetupWorld, false, false, true},
    // Run with a Stop waiting: one pass, after which the Stop is still set.
    {"ButtonClickRun", &TForm1::ButtonClickRun,
     [] {
         traffic::StepAllVehicles();
         traffic::AdvanceSignalClock();
         traffic::StopRequested = true;
     },
     true, true, true},
    {"ButtonClickStop", &TForm1::ButtonClickStop, [] { traffic::StopRequested = true; }, true,
     false, true},
    {"ButtonClickEastbound", &TForm1::ButtonClickEastbound, traffic::AddEastbound, true, false,
     true},
    {"ButtonClickWestBound", &TForm1::ButtonClickWestBound, traffic::AddWestbound, true, false,
     true},
    {"ButtonClickNorthbound", &TForm1::ButtonClickNorthbound, traffic::AddNorthbound, true, false,
     true},
    {"ButtonClickSouth", &TForm1::ButtonClickSouth, traffic::AddSouthbound, true, false, true},
    {"ButtonClickNW", &TForm1::ButtonClickNW, [] { traffic::ToggleIntersection(25, 20); }, true,
     false, true},
    {"ButtonClickN", &TForm1::ButtonClickN, [] { traffic::ToggleIntersection(50, 20); }, true,
     false, true},
    {"ButtonClickNE", &TForm1::ButtonClickNE, [] { traffic::ToggleIntersection(75, 20); }, true,
     false, true},
    {"ButtonClickW", &TForm1::ButtonClickW, [] { traffic::ToggleIntersection(25, 40); }, true,
     false, true},
    {"ButtonClickC", &TForm1::ButtonClickC, [] { traffic::ToggleIntersection(50, 40); }, true,
     false, true},
    {"ButtonClickE", &TForm1::ButtonClickE, [] { traffic::ToggleIntersection(75, 40); }, true,
     false, true},
    {"ButtonClickSW", &TForm1::ButtonClickSW, [] { traffic::ToggleIntersection(25, 60); }, true,
     false, true},
    {"ButtonClickS", &TForm1::ButtonClickS, [] { traffic::ToggleIntersection(50, 60); }, true,
     false, true},
    {"ButtonClickSe", &TForm1::ButtonClickSe, [] { traffic::ToggleIntersection(75, 60); }, true,
     false, true},
    // With nothing waiting, taking the waiting messages changes nothing.
    {"TrackBarTimerChange", &TForm1::TrackBarTimerChange, [] {}, true, false, false},
};

} // namespace

class UiControlTest : public QObject {
    Q_OBJECT

    FormFixture fixture_;

private slots:
    void init() { fixture_.Begin(); }
    void cleanup() {
        QVERIFY2(fixture_.End(), "a loop did not stop when asked; stopped after too many steps");
    }

    void buttons_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("trigger");
        QTest::addColumn<int>("row");

        const std::pair<Trigger, const char*> triggers[] = {
            {ClickOnButton, "click"}, {ClickOnWindow, "click on window"}, {SpaceKey, "space"}};
        for (int row = 0; row < int(std::size(ButtonRows)); ++row) {
            for (const auto& [trigger, how] : triggers) {
                QTest::addRow("%s, %s", ButtonRows[row].Caption, how)
                    << QString(ButtonRows[row].Button) << int(trigger) << row;
            }
        }
    }

    void buttons() {
        QFETCH(QString, button);
        QFETCH(int, trigger);
        QFETCH(int, row);
        const ButtonRow& r = ButtonRows[row];

        // Setup is pressed on a fresh world; the rest need the scenario.
        if (r.What != BuildsScenario) {
            traffic::SetupWorld();
        }
        const WorldSnapshot before = TakeSnapshot();
        const std::uint64_t passes = ui::PassesRun();

        Press(ButtonNamed(button), Trigger(trigger));

        const WorldSnapshot after = TakeSnapshot();
        QCOMPARE(ui::PassesRun(), passes);
        switch (r.What) {
        case BuildsScenario:
            QCOMPARE(CountCells(traffic::cellVehicle), 44);
            QCOMPARE(CountCells(traffic::cellSignal), 36);
            QCOMPARE(CountCells(traffic::cellRoad), 1459);
            QCOMPARE(traffic::Vehicles[29].X, 76);
            QCOMPARE(traffic::Vehicles[29].Y, 22);
            QCOMPARE(traffic::Vehicles[29].Heading, traffic::hdNorth);
            QCOMPARE(traffic::VehicleCount, 50);
            break;
        case AddsVehicle: {
            const traffic::TVehicle& added = traffic::Vehicles[traffic::FirstEntrySlot];
            QCOMPARE(traffic::VehicleCount, traffic::FirstEntrySlot + 1);
            QCOMPARE(QPoint(added.X, added.Y), r.Cell);
            QCOMPARE(added.Heading, r.Heading);
            QCOMPARE(traffic::TrafficGrid[r.Cell.x()][r.Cell.y()], traffic::cellVehicle);
            QCOMPARE(CountCells(traffic::cellVehicle), 45);
            break;
        }
        case FlipsCrossroads: {
            const int cx = r.Cell.x(), cy = r.Cell.y();
            const QList<QPoint> signalCells = {
                {cx - 1, cy - 2}, {cx + 1, cy + 2}, {cx + 2, cy - 1}, {cx - 2, cy + 1}};
            for (std::int32_t x = 0; x < traffic::GridWidth; ++x) {
                for (std::int32_t y = 0; y < traffic::GridHeight; ++y) {
                    const bool flipped = after.Lights[x][y] != before.Lights[x][y];
                    QVERIFY2(flipped == signalCells.contains(QPoint(x, y)),
                             qPrintable(QString("light (%1,%2)").arg(x).arg(y)));
                }
            }
            for (const QPoint& s : signalCells) {
                QCOMPARE(after.Lights[s.x()][s.y()], 1 - before.Lights[s.x()][s.y()]);
            }
            QCOMPARE(std::memcmp(after.Grid, before.Grid, sizeof after.Grid), 0);
            break;
        }
        case RequestsStop: {
            QVERIFY(!before.StopRequested);
            QVERIFY(traffic::StopRequested);
            WorldSnapshot expected = before;
            expected.StopRequested = true;
            QVERIFY2(Difference(after, expected).isEmpty(),
                     qPrintable(Difference(after, expected)));
            break;
        }
        }
    }

    // Each handler makes its one call: the world after the handler equals the
    // world after that operation alone, replayed on the same starting world.
    // Only Run runs a pass and draws.
    void handlers_data() {
        QTest::addColumn<int>("row");
        for (int row = 0; row < int(std::size(HandlerRows)); ++row) {
            QTest::newRow(HandlerRows[row].Name) << row;
        }
    }

    void handlers() {
        QFETCH(int, row);
        const HandlerRow& r = HandlerRows[row];

        if (r.SetupFirst) {
            traffic::SetupWorld();
        }
        const WorldSnapshot before = TakeSnapshot();
        const QImage canvasBefore = Form1->PaintBox1->Canvas->Image();
        const std::uint64_t passes = ui::PassesRun();
        if (r.RunsAPass) {
            QueueClick(Form1->Button3);
        }

        (Form1->*r.Call)(nullptr);

        const WorldSnapshot after = TakeSnapshot();
        RestoreSnapshot(before);
        r.Reference();
        const WorldSnapshot expected = TakeSnapshot();
        RestoreSnapshot(after);

        QVERIFY2(Difference(after, expected).isEmpty(), qPrintable(Difference(after, expected)));
        QCOMPARE(Difference(before, after).isEmpty(), !r.ChangesWorld);
        QCOMPARE(ui::PassesRun() - passes, std::uint64_t(r.RunsAPass ? 1 : 0));
        QCOMPARE(Form1->PaintBox1->Canvas->Image() == canvasBefore, !r.RunsAPass);
        QCOMPARE(ui::ActiveLoops(), 0);
    }

    // The track bar's handler takes the messages waiting: a click posted
    // before is handled during the call, not after it.
    void trackBarChangeTakesWaitingMessages_data() {
        QTest::addColumn<bool>("moveTheBar");
        QTest::newRow("handler called") << false;
        QTest::newRow("track bar moved") << true;
    }

    void trackBarChangeTakesWaitingMessages() {
        QFETCH(bool, moveTheBar);

        traffic::SetupWorld();
        QueueClick(Form1->Button4);
        QCOMPARE(traffic::VehicleCount, traffic::FirstEntrySlot);
        if (moveTheBar) {
            Form1->TrackBar1->setValue(41);
        } else {
            Form1->TrackBarTimerChange(nullptr);
        }
        QCOMPARE(traffic::VehicleCount, traffic::FirstEntrySlot + 1);
        QCOMPARE(traffic::Vehicles[traffic::FirstEntrySlot].Heading, traffic::hdEast);
    }

    // The bar is not wired to the signal interval or anything else.
    void trackBarOverItsWholeRangeChangesNothing() {
        traffic::SetupWorld();
        const WorldSnapshot before = TakeSnapshot();
        const QImage canvasBefore = Form1->PaintBox1->Canvas->Image();

        for (int value = Form1->TrackBar1->minimum(); value <= Form1->TrackBar1->maximum();
             ++value) {
            Form1->TrackBar1->setValue(value);
            QCOMPARE(Form1->TrackBar1->value(), value);
        }
        Form1->TrackBar1->setValue(0);

        QCOMPARE(traffic::SignalInterval, 40);
        const WorldSnapshot after = TakeSnapshot();
        QVERIFY2(Difference(after, before).isEmpty(), qPrintable(Difference(after, before)));
        QVERIFY(Form1->PaintBox1->Canvas->Image() == canvasBefore);
    }
};

std::unique_ptr<QObject> uitest::MakeControlTests() {
    return std::make_unique<UiControlTest>();
}

#include "ui_controls_test.moc"
