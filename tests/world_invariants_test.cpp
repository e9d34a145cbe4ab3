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
    InvariantChecker checker(world);
    ASSERT_EQ(Describe(checker.Check()), "") << "fresh world";
    SetupWorld(world);
    ASSERT_EQ(Describe(checker.Check(true)), "") << "after Setup";
    void (*const adds[4])(TWorld&) = {AddEastbound, AddNorthbound, AddWestbound, AddSouthbound};

    for (int tick = 1; tick <= 400; ++tick) {
        if (tick % 3 == 0) {
            adds[(tick / 3) % 4](world);
        }
        if (tick % 17 == 0) {
            const TCell c = AllCrossroads[(tick / 17) % 9].Centre;
            ToggleIntersection(world, c.X, c.Y);
        }
        StepWorld(world);
        ASSERT_EQ(Describe(checker.Check()), "") << "tick " << tick;
    }
    // The run saw entries succeed and the clock flip.
    EXPECT_GT(world.VehicleCount, FirstEntrySlot + 50);
}

// --- The checker on broken worlds ---------------------------------------------

// A world with traffic: Setup, a few entries, some passes, one flip. Slot 3
// drives east on row 41; slot 50 is the first entry.
void BuildTrafficWorld(TWorld& world) {
    SetupWorld(world);
    AddNorthbound(world);
    AddEastbound(world);
    AddWestbound(world);
    Ticks(world, 25);
    ToggleIntersection(world, 50, 40);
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
    std::function<void(TWorld&)> Break;
    bool SetupRan;        // what the checker is told about the breaking step
    const char* Expected; // a piece of the report; nullptr: nothing to report
};

const BrokenWorld BrokenWorlds[] = {
    {"CodeAboveSignal", [](TWorld& world) { world.TrafficGrid[0][0] = 4; }, false,
     "cell (0,0) holds code 4, not 0..3"},
    {"NegativeCode", [](TWorld& world) { world.TrafficGrid[50][40] = -1; }, false,
     "cell (50,40) holds code -1"},
    {"RoadOnGrass", [](TWorld& world) { world.TrafficGrid[0][0] = cellRoad; }, false,
     "cell (0,0) lies off the roads but holds code 1"},
    {"SignalOnGrass", [](TWorld& world) { world.TrafficGrid[10][10] = cellSignal; }, false,
     "cell (10,10) lies off the roads but holds code 3"},
    {"SignalOnAPlainRoadCell", [](TWorld& world) { world.TrafficGrid[50][40] = cellSignal; }, false,
     "cell (50,40) holds a signal but is no signal cell"},
    {"LightOutOfRange", [](TWorld& world) { world.LightGrid[3][7].State = 2; }, false,
     "light (3,7) holds 2"},
    {"NorthSouthPairSplit",
     [](TWorld& world) { ToggleLight(world.LightGrid[SignalOf("C", 0).X][SignalOf("C", 0).Y]); },
     false, "crossroads C shows north/south"},
    {"BothPairsAlike",
     [](TWorld& world) {
         for (int k : {2, 3}) {
             const TCell s = SignalOf("NE", k);
             ToggleLight(world.LightGrid[s.X][s.Y]);
         }
     },
     false, "crossroads NE shows"},
    {"CountBelowFirstEntry", [](TWorld& world) { world.VehicleCount = FirstEntrySlot - 1; }, false,
     "VehicleCount is 49, not 50..200"},
    {"CountBeyondTable", [](TWorld& world) { world.VehicleCount = MaxVehicles + 1; }, false,
     "VehicleCount is 201"},
    {"ClockPastInterval", [](TWorld& world) { world.SignalTicks = world.SignalInterval; }, false,
     "signal clock at 40"},
    {"IntervalChanged", [](TWorld& world) { world.SignalInterval = 30; }, false,
     "signal interval is 30, not 40"},
    {"ReservedSlotUsed",
     [](TWorld& world) {
         world.Vehicles[47] = {49, 30, hdSouth};
     },
     false, "slot 47 is never handed out"},
    {"SlotBeyondCount",
     [](TWorld& world) {
         world.Vehicles[world.VehicleCount] = {1, 61, hdEast};
     },
     false, "lies beyond VehicleCount"},
    {"HeadingThatDoesNotMove", [](TWorld& world) { world.Vehicles[3].Heading = 2; }, false,
     "heading 2), neither empty nor moving"},
    {"EmptyButPlaced",
     [](TWorld& world) {
         world.Vehicles[199] = {5, 0, hdNone};
     },
     false, "slot 199 holds (5,0, heading 0), neither empty nor moving"},
    {"OffTheGridEastward", [](TWorld& world) { world.Vehicles[3].X = GridWidth; }, false,
     "slot 3 stands outside the grid"},
    {"OffTheGridNorthward", [](TWorld& world) { world.Vehicles[15].Y = -1; }, false,
     "slot 15 stands outside the grid"},
    {"OffTheRoads", [](TWorld& world) { world.Vehicles[3].Y = 30; }, false,
     "slot 3 stands off the roads"},
    {"TurnedAround", [](TWorld& world) { world.Vehicles[3].Heading = hdWest; }, false,
     "slot 3 left its lane"},
    {"ChangedLane", [](TWorld& world) { world.Vehicles[3].Y = 39; }, false, "slot 3 left its lane"},
    {"OnTheMiddleLane", [](TWorld& world) { world.Vehicles[3].Y = 40; }, false,
     "slot 3 stands off every lane of its heading"},
    {"StartSlotEmptied",
     [](TWorld& world) {
         CellAt(world, {world.Vehicles[7].X, world.Vehicles[7].Y}) = cellRoad;
         world.Vehicles[7] = {0, 0, hdNone};
     },
     false, "slot 7 is empty but slot 0 is filled"},
    {"EntrySlotEmptied",
     [](TWorld& world) {
         world.Vehicles[50] = {0, 0, hdNone};
     },
     false, "slot 50 lies below VehicleCount"},
    // Setup rewrites the start vehicles' slots, and nothing else.
    {"StartSlotRewrittenBySetup",
     [](TWorld& world) {
         CellAt(world, {world.Vehicles[3].X, world.Vehicles[3].Y}) = cellRoad;
         PlaceVehicle(world, 3, 8, 39, hdWest);
     },
     true, nullptr},
    {"EntrySlotRewrittenBySetup", [](TWorld& world) { world.Vehicles[50].X += 1; }, true,
     "slot 50 left its lane"},
    {"MarkWithoutVehicle", [](TWorld& world) { world.TrafficGrid[50][5] = cellVehicle; }, false,
     "cell (50,5) is marked as a vehicle, but none is there"},
};

class BrokenWorldTest : public WorldTestWithParam<BrokenWorld> {};

TEST_P(BrokenWorldTest, IsReported) {
    const BrokenWorld& row = GetParam();
    InvariantChecker checker(world);
    ASSERT_EQ(Describe(checker.Check()), "");
    BuildTrafficWorld(world);
    ASSERT_EQ(Describe(checker.Check(true)), "");
    ASSERT_EQ(SlotOf(world, 3).Y, 41);
    ASSERT_NE(SlotOf(world, 50).Heading, hdNone);

    row.Break(world);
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
    InvariantChecker checker(world);
    ToggleIntersection(world, 25, 20);
    Ticks(world, 45);
    EXPECT_EQ(Describe(checker.Check()), "");
    // Told of the Setup only afterwards, it holds this world to the pairs.
    EXPECT_NE(Describe(checker.Check(true)), "");
}

TEST_F(InvariantCheckerTest, ReportsAtMostItsLimitAndCountsTheRest) {
    InvariantChecker checker(world);
    FillGrid(world, 9);
    const std::vector<std::string> report = checker.Check();
    ASSERT_EQ(report.size(), InvariantChecker::MaxReported + 1);
    EXPECT_EQ(report.front(), "cell (0,0) holds code 9, not 0..3");
    EXPECT_EQ(report.back(), "... and 7960 more");
}

} // namespace
