// What holds in every tick of a running scenario, whatever the traffic does,
// and the checker that says so: each of its rules is shown to fire on a world
// that breaks it, and to stay quiet on one that does not.
#include "WorldInvariants.h"
#include "WorldTestSupport.h"

#include <functional>

namespace {

using namespace worldtest;
using namespace traffic;
using traffic::invariants::Describe;
using traffic::invariants::InvariantChecker;
using worldtest::PrintTo;

// The checker takes road and signal cells from WorldState.h; here they are
// held against the geometry written out independently for the tests.
TEST(InvariantGeometry, RoadAndSignalCellsAreTheScenarios) {
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            EXPECT_EQ(IsRoadCell(x, y), OnRoad(x, y)) << "(" << x << "," << y << ")";
        }
    }
    const std::vector<TCell> expected = AllSignalCells();
    ASSERT_EQ(SignalCells.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(SignalCells[i], expected[i]) << "signal " << i;
    }
}

using RunningScenarioTest = WorldTest;

TEST_F(RunningScenarioTest, MapLightsAndLanesStayConsistent) {
    InvariantChecker checker;
    ASSERT_EQ(Describe(checker.Check()), "") << "load state";
    SetupWorld();
    ASSERT_EQ(Describe(checker.Check(true)), "") << "after Setup";
    void (*const adds[4])() = {AddEastbound, AddNorthbound, AddWestbound, AddSouthbound};

    for (int tick = 1; tick <= 400; ++tick) {
        if (tick % 3 == 0) {
            adds[(tick / 3) % 4]();
        }
        if (tick % 17 == 0) {
            const TCell c = AllCrossroads[(tick / 17) % 9].Centre;
            ToggleIntersection(c.X, c.Y);
        }
        traffic::StepWorld();
        ASSERT_EQ(Describe(checker.Check()), "") << "tick " << tick;
    }
    // The run saw entries succeed and the clock flip.
    EXPECT_GT(VehicleCount, FirstEntrySlot + 50);
}

// --- The checker on broken worlds ---------------------------------------------

// A world with traffic: Setup, a few entries, some passes, one flip. Slot 3
// drives east on row 41; slot 50 is the first entry.
void BuildTrafficWorld() {
    SetupWorld();
    AddNorthbound();
    AddEastbound();
    AddWestbound();
    Ticks(25);
    ToggleIntersection(50, 40);
}

TCell SignalOf(const char* crossroads, int order) {
    for (const NamedCrossroads& c : AllCrossroads) {
        if (std::string(c.Name) == crossroads) {
            return SignalCellsOf(c.Centre)[order];
        }
    }
    return {-1, -1};
}

struct BrokenWorld {
    const char* Name;
    std::function<void()> Break;
    bool SetupRan;        // what the checker is told about the breaking step
    const char* Expected; // a piece of the report; nullptr: nothing to report
};

const BrokenWorld BrokenWorlds[] = {
    {"CodeAboveSignal", [] { TrafficGrid[0][0] = 4; }, false, "cell (0,0) holds code 4, not 0..3"},
    {"NegativeCode", [] { TrafficGrid[50][40] = -1; }, false, "cell (50,40) holds code -1"},
    {"RoadOnGrass", [] { TrafficGrid[0][0] = cellRoad; }, false,
     "cell (0,0) lies off the roads but holds code 1"},
    {"SignalOnGrass", [] { TrafficGrid[10][10] = cellSignal; }, false,
     "cell (10,10) lies off the roads but holds code 3"},
    {"SignalOnAPlainRoadCell", [] { TrafficGrid[50][40] = cellSignal; }, false,
     "cell (50,40) holds a signal but is no signal cell"},
    {"LightOutOfRange", [] { LightGrid[3][7].State = 2; }, false, "light (3,7) holds 2"},
    {"NorthSouthPairSplit", [] { ToggleLight(LightGrid[SignalOf("C", 0).X][SignalOf("C", 0).Y]); },
     false, "crossroads C shows north/south"},
    {"BothPairsAlike",
     [] {
         for (int k : {2, 3}) {
             const TCell s = SignalOf("NE", k);
             ToggleLight(LightGrid[s.X][s.Y]);
         }
     },
     false, "crossroads NE shows"},
    {"CountBelowFirstEntry", [] { VehicleCount = FirstEntrySlot - 1; }, false,
     "VehicleCount is 49, not 50..200"},
    {"CountBeyondTable", [] { VehicleCount = MaxVehicles + 1; }, false, "VehicleCount is 201"},
    {"ClockPastInterval", [] { SignalTicks = SignalInterval; }, false, "signal clock at 40"},
    {"ReservedSlotUsed",
     [] {
         Vehicles[47] = {49, 30, hdSouth};
     },
     false, "slot 47 is never handed out"},
    {"SlotBeyondCount",
     [] {
         Vehicles[VehicleCount] = {1, 61, hdEast};
     },
     false, "lies beyond VehicleCount"},
    {"HeadingThatDoesNotMove", [] { Vehicles[3].Heading = 2; }, false,
     "heading 2), neither empty nor moving"},
    {"EmptyButPlaced",
     [] {
         Vehicles[199] = {5, 0, hdNone};
     },
     false, "slot 199 holds (5,0, heading 0), neither empty nor moving"},
    {"OffTheGridEastward", [] { Vehicles[3].X = GridWidth; }, false,
     "slot 3 stands outside the grid"},
    {"OffTheGridNorthward", [] { Vehicles[15].Y = -1; }, false, "slot 15 stands outside the grid"},
    {"OffTheRoads", [] { Vehicles[3].Y = 30; }, false, "slot 3 stands off the roads"},
    {"TurnedAround", [] { Vehicles[3].Heading = hdWest; }, false, "slot 3 left its lane"},
    {"ChangedLane", [] { Vehicles[3].Y = 39; }, false, "slot 3 left its lane"},
    {"EntrySlotEmptied",
     [] {
         Vehicles[50] = {0, 0, hdNone};
     },
     false, "slot 50 left its lane"},
    // Setup rewrites the start vehicles' slots, and nothing else.
    {"StartSlotRewrittenBySetup",
     [] {
         CellAt({Vehicles[3].X, Vehicles[3].Y}) = cellRoad;
         PlaceVehicle(3, 8, 39, hdWest);
     },
     true, nullptr},
    {"EntrySlotRewrittenBySetup", [] { Vehicles[50].X += 1; }, true, "slot 50 left its lane"},
    {"MarkWithoutVehicle", [] { TrafficGrid[50][5] = cellVehicle; }, false,
     "cell (50,5) is marked as a vehicle, but none is there"},
};

class BrokenWorldTest : public WorldTestWithParam<BrokenWorld> {};

TEST_P(BrokenWorldTest, IsReported) {
    const BrokenWorld& row = GetParam();
    InvariantChecker checker;
    ASSERT_EQ(Describe(checker.Check()), "");
    BuildTrafficWorld();
    ASSERT_EQ(Describe(checker.Check(true)), "");
    ASSERT_EQ(SlotOf(3).Y, 41);
    ASSERT_NE(SlotOf(50).Heading, hdNone);

    row.Break();
    const std::string report = Describe(checker.Check(row.SetupRan));

    if (row.Expected == nullptr) {
        EXPECT_EQ(report, "");
    } else {
        EXPECT_NE(report.find(row.Expected), std::string::npos) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, BrokenWorldTest, ::testing::ValuesIn(BrokenWorlds), RowName);

using InvariantCheckerTest = WorldTest;

// Before the first Setup every light is green, and no pair is expected yet.
TEST_F(InvariantCheckerTest, HoldsSignalPairsOnlyFromTheFirstSetupOn) {
    InvariantChecker checker;
    ToggleIntersection(25, 20);
    Ticks(45);
    EXPECT_EQ(Describe(checker.Check()), "");
    // Told of the Setup only afterwards, it holds this world to the pairs.
    EXPECT_NE(Describe(checker.Check(true)), "");
}

TEST_F(InvariantCheckerTest, ReportsAtMostItsLimitAndCountsTheRest) {
    InvariantChecker checker;
    FillGrid(9);
    const std::vector<std::string> report = checker.Check();
    ASSERT_EQ(report.size(), InvariantChecker::MaxReported + 1);
    EXPECT_EQ(report.front(), "cell (0,0) holds code 9, not 0..3");
    EXPECT_EQ(report.back(), "... and 7960 more");
}

} // namespace
