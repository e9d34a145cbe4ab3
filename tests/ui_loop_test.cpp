// The tick loop behind Run: one pass per Stop, nested loops, buttons taken
// inside a pass, and the bound on nesting.
#include "ScenarioSetup.h"
#include "UiTestSupport.h"
#include "WorldPass.h"

using namespace uitest;

namespace {

enum RunTrigger { ClickRun, SpaceOnRun, CallRunHandler };

void StartRun(RunTrigger trigger) {
    switch (trigger) {
    case ClickRun:
        QTest::mouseClick(Form1->Button2, Qt::LeftButton);
        break;
    case SpaceOnRun:
        Form1->Button2->setFocus(Qt::TabFocusReason);
        QTest::keyClick(Form1->Button2, Qt::Key_Space);
        break;
    case CallRunHandler:
        Form1->ButtonClickRun(nullptr);
        break;
    }
}

// What a number of passes do to the world, without the window.
traffic::TWorld AfterPasses(const traffic::TWorld& start, int passes) {
    return Replayed(start, [passes](traffic::TWorld& world) {
        for (int i = 0; i < passes; ++i) {
            traffic::StepWorld(world);
        }
        world.StopRequested = true;
    });
}

} // namespace

class UiLoopTest : public FormTestSuite {
    Q_OBJECT

private slots:

    void runWithAStopWaitingRunsOnePass_data() {
        QTest::addColumn<int>("trigger");
        QTest::newRow("click") << int(ClickRun);
        QTest::newRow("space") << int(SpaceOnRun);
        QTest::newRow("handler") << int(CallRunHandler);
    }

    void runWithAStopWaitingRunsOnePass() {
        QFETCH(int, trigger);

        traffic::SetupWorld(TheWorld);
        const traffic::TWorld before = TheWorld;
        int depthInside = -1;
        std::uint64_t passesInside = 0;
        QueueCall([&] {
            depthInside = traffic::ui::ActiveLoops();
            passesInside = fixture_.PassesSinceBegin();
        });
        QueueClick(Form1->Button3);

        StartRun(RunTrigger(trigger));

        QCOMPARE(depthInside, 1);
        QCOMPARE(passesInside, std::uint64_t(0));
        QCOMPARE(fixture_.PassesSinceBegin(), std::uint64_t(1));
        QCOMPARE(traffic::ui::ActiveLoops(), 0);
        QVERIFY(TheWorld.StopRequested);
        QCOMPARE(TheWorld.SignalTicks, 1);
        QCOMPARE(TheWorld.Vehicles[29].X, 76);
        QCOMPARE(TheWorld.Vehicles[29].Y, 21);
        UI_COMPARE_WORLD(TheWorld, AfterPasses(before, 1));
    }

    // A Run taken inside a pass nests a second loop; the one Stop ends the
    // inner loop after its pass, then the outer after the rest of its own.
    void runWhileRunningNestsASecondLoop() {
        traffic::SetupWorld(TheWorld);
        const traffic::TWorld before = TheWorld;
        int depthInside = -1;
        QueueClick(Form1->Button2);
        QueueCall([&] { depthInside = traffic::ui::ActiveLoops(); });
        QueueClick(Form1->Button3);

        QTest::mouseClick(Form1->Button2, Qt::LeftButton);

        QCOMPARE(depthInside, 2);
        QCOMPARE(fixture_.PassesSinceBegin(), std::uint64_t(2));
        QCOMPARE(traffic::ui::ActiveLoops(), 0);
        QCOMPARE(TheWorld.SignalTicks, 2);
        UI_COMPARE_WORLD(TheWorld, AfterPasses(before, 2));
    }

    // A pass takes the waiting input before it draws: a Setup taken there is
    // on the map that same pass, drawn as the world stood before the pass
    // moved anything.
    void setupWhileRunningIsDrawnInThatPass() {
        traffic::TWorld recorded;
        QueueClick(Form1->Button1);
        QueueClick(Form1->Button3);
        QueueCall([&] { recorded = TheWorld; });

        QTest::mouseClick(Form1->Button2, Qt::LeftButton);

        QCOMPARE(fixture_.PassesSinceBegin(), std::uint64_t(1));
        QCOMPARE(recorded.TrafficGrid[76][22], traffic::cellSignal);
        QCOMPARE(CountCells(TheWorld, traffic::cellVehicle), 45);

        const QImage& canvas = Form1->PaintBox1->Canvas->Image();
        const QString difference = MapDifference(canvas, recorded.TrafficGrid, BlankCanvasImage());
        QVERIFY2(difference.isEmpty(), qPrintable(difference));

        // Slot 29 has since left its signal cell; the picture still has it
        // where it stood, under the signal.
        QCOMPARE(TheWorld.Vehicles[29].Y, 21);
        QCOMPARE(TheWorld.TrafficGrid[76][21], traffic::cellVehicle);
        QCOMPARE(PixelText(CanvasPixelOfCell(76, 22)), PixelText(RoadColour));
        QCOMPARE(PixelText(CanvasPixelOfCell(76, 21)), PixelText(RoadColour));
    }

    // Loops nest up to the bound; a Run taken at the bound returns at once
    // and the loops already running go on.
    void nestingStopsAtTheBound() {
        int depthAtTheBound = -1;
        int depthAfterOneMore = -1;
        for (int i = 0; i < traffic::ui::MaxActiveLoops; ++i) {
            QueueClick(Form1->Button2);
        }
        QueueCall([&] { depthAtTheBound = traffic::ui::ActiveLoops(); });
        QueueClick(Form1->Button2);
        QueueCall([&] { depthAfterOneMore = traffic::ui::ActiveLoops(); });
        QueueClick(Form1->Button3);

        traffic::platform::Application->ProcessMessages();

        QCOMPARE(depthAtTheBound, traffic::ui::MaxActiveLoops);
        QCOMPARE(depthAfterOneMore, traffic::ui::MaxActiveLoops);
        QCOMPARE(fixture_.PassesSinceBegin(), std::uint64_t(traffic::ui::MaxActiveLoops));
        QCOMPARE(traffic::ui::ActiveLoops(), 0);
        QCOMPARE(TheWorld.SignalTicks, traffic::ui::MaxActiveLoops % TheWorld.SignalInterval);
    }
};

std::unique_ptr<QObject> uitest::MakeLoopTests() {
    return std::make_unique<UiLoopTest>();
}

#include "ui_loop_test.moc"
