// The controls and what they do to the world: every button by a mouse click,
// by the keyboard and by its handler called on its own, and the track bar.
#include "ScenarioSetup.h"
#include "SignalControl.h"
#include "UiTestSupport.h"
#include "WorldPass.h"

#include <utility>

using namespace uitest;

namespace {

// How a button is pressed: a click delivered to the button, a click on the
// window at the button's place (so whatever lies on top takes it), Space,
// Enter or the keypad's Enter with the button focused, or its handler
// called directly.
enum Trigger { ClickOnButton, ClickOnWindow, SpaceKey, EnterKey, KeypadEnterKey, DirectCall };

const std::pair<Trigger, const char*> Triggers[] = {
    {ClickOnButton, "click"}, {ClickOnWindow, "click on window"}, {SpaceKey, "space"},
    {EnterKey, "enter"},      {KeypadEnterKey, "keypad enter"},   {DirectCall, "handler"},
};

using Handler = void (TForm1::*)(traffic::platform::TObject*);

// Every button, the handler it is bound to and the one world operation that
// handler must amount to. Run is pressed with a Stop waiting, so it runs
// exactly one pass and leaves the Stop set.
struct ButtonRow {
    const char* Button;
    const char* Caption;
    Handler Call;
    void (*Operation)(traffic::TWorld&);
};

// A crossroads button's operation: flips the signals of the crossroads
// centred at (X, Y).
template <std::int32_t X, std::int32_t Y>
void Toggle(traffic::TWorld& world) {
    traffic::ToggleIntersection(world, X, Y);
}

const ButtonRow ButtonRows[] = {
    {"Button1", "Setup", &TForm1::ButtonClickSetup, traffic::SetupWorld},
    {"Button2", "Run", &TForm1::ButtonClickRun,
     [](traffic::TWorld& world) {
         traffic::StepWorld(world);
         world.StopRequested = true;
     }},
    {"Button3", "Stop", &TForm1::ButtonClickStop,
     [](traffic::TWorld& world) { world.StopRequested = true; }},
    {"Button4", "Add Eastbound", &TForm1::ButtonClickEastbound, traffic::AddEastbound},
    {"Button5", "Add Westbound", &TForm1::ButtonClickWestBound, traffic::AddWestbound},
    {"Button6", "Add Northbound", &TForm1::ButtonClickNorthbound, traffic::AddNorthbound},
    {"Button7", "Add Southbound", &TForm1::ButtonClickSouth, traffic::AddSouthbound},
    {"Button8", "NW", &TForm1::ButtonClickNW, Toggle<25, 20>},
    {"Button9", "N", &TForm1::ButtonClickN, Toggle<50, 20>},
    {"Button10", "NE", &TForm1::ButtonClickNE, Toggle<75, 20>},
    {"Button11", "W", &TForm1::ButtonClickW, Toggle<25, 40>},
    {"Button12", "C", &TForm1::ButtonClickC, Toggle<50, 40>},
    {"Button13", "E", &TForm1::ButtonClickE, Toggle<75, 40>},
    {"Button14", "SW", &TForm1::ButtonClickSW, Toggle<25, 60>},
    {"Button15", "S", &TForm1::ButtonClickS, Toggle<50, 60>},
    {"Button16", "SE", &TForm1::ButtonClickSe, Toggle<75, 60>},
};

void PressKey(QAbstractButton* button, Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    button->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), button);
    QTest::keyClick(button, key, modifiers);
}

void Press(const ButtonRow& row, Trigger trigger) {
    QAbstractButton* button = ButtonNamed(row.Button);
    switch (trigger) {
    case ClickOnButton:
        QTest::mouseClick(button, Qt::LeftButton);
        break;
    case ClickOnWindow:
        QTest::mouseClick(Form1->windowHandle(), Qt::LeftButton, {},
                          button->mapTo(Form1, button->rect().center()));
        break;
    case SpaceKey:
        PressKey(button, Qt::Key_Space);
        break;
    case EnterKey:
        PressKey(button, Qt::Key_Return);
        break;
    case KeypadEnterKey:
        PressKey(button, Qt::Key_Enter, Qt::KeypadModifier);
        break;
    case DirectCall:
        (Form1->*row.Call)(nullptr);
        break;
    }
}

} // namespace

class UiControlTest : public FormTestSuite {
    Q_OBJECT

private slots:
    void buttons_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("trigger");
        for (int row = 0; row < int(std::size(ButtonRows)); ++row) {
            for (const auto& [trigger, how] : Triggers) {
                QTest::addRow("%s, %s", ButtonRows[row].Caption, how) << row << int(trigger);
            }
        }
    }

    // However a button is pressed, the world afterwards is the world its
    // operation alone makes of the same start; Setup is pressed on a fresh
    // world, the rest on the scenario. Only Run runs a pass and draws.
    void buttons() {
        QFETCH(int, row);
        QFETCH(int, trigger);
        const ButtonRow& r = ButtonRows[row];
        const bool run = r.Call == &TForm1::ButtonClickRun;

        if (r.Call != &TForm1::ButtonClickSetup) {
            traffic::SetupWorld(TheWorld);
        }
        const traffic::TWorld before = TheWorld;
        const QImage canvasBefore = Form1->PaintBox1->Canvas->Image();
        const std::uint64_t passes = traffic::ui::PassesRun();
        if (run) {
            QueueClick(Form1->Button3);
        }

        Press(r, Trigger(trigger));

        UI_COMPARE_WORLD(TheWorld, Replayed(before, r.Operation));
        QVERIFY(!Difference(before, TheWorld).isEmpty());
        QCOMPARE(traffic::ui::PassesRun() - passes, std::uint64_t(run ? 1 : 0));
        QCOMPARE(Form1->PaintBox1->Canvas->Image() == canvasBefore, !run);
        QCOMPARE(traffic::ui::ActiveLoops(), 0);
    }

    // With nothing waiting, the track bar's handler changes nothing.
    void trackBarHandlerAloneChangesNothing() {
        traffic::SetupWorld(TheWorld);
        const traffic::TWorld before = TheWorld;
        Form1->TrackBarTimerChange(nullptr);
        UI_COMPARE_WORLD(TheWorld, before);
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

        traffic::SetupWorld(TheWorld);
        QueueClick(Form1->Button4);
        QCOMPARE(TheWorld.VehicleCount, traffic::FirstEntrySlot);
        if (moveTheBar) {
            Form1->TrackBar1->setValue(41);
        } else {
            Form1->TrackBarTimerChange(nullptr);
        }
        QCOMPARE(TheWorld.VehicleCount, traffic::FirstEntrySlot + 1);
        QCOMPARE(TheWorld.Vehicles[traffic::FirstEntrySlot].Heading, traffic::hdEast);
    }

    // The bar is not wired to the signal interval or anything else.
    void trackBarOverItsWholeRangeChangesNothing() {
        traffic::SetupWorld(TheWorld);
        const traffic::TWorld before = TheWorld;
        const QImage canvasBefore = Form1->PaintBox1->Canvas->Image();

        for (int value = Form1->TrackBar1->minimum(); value <= Form1->TrackBar1->maximum();
             ++value) {
            Form1->TrackBar1->setValue(value);
            QCOMPARE(Form1->TrackBar1->value(), value);
        }
        Form1->TrackBar1->setValue(0);

        QCOMPARE(TheWorld.SignalInterval, 40);
        UI_COMPARE_WORLD(TheWorld, before);
        QVERIFY(Form1->PaintBox1->Canvas->Image() == canvasBefore);
    }
};

std::unique_ptr<QObject> uitest::MakeControlTests() {
    return std::make_unique<UiControlTest>();
}

#include "ui_controls_test.moc"
