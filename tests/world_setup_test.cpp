// A fresh world, a reset one, and the world after Setup, including what Setup
// leaves alone and the first ticks of the scenario.
#include "WorldTestSupport.h"

namespace {

using namespace worldtest;
using namespace traffic;
using worldtest::PrintTo;

// A world with static storage, as the application's and the driver's are:
// constant-initialised, before any code of the process runs.
constinit const TWorld LoadWorld{};

// Shared by the static and the heap world, so both are held to the same values. The grids are
// tallied, not checked cell by cell: 8000 is the whole grid, so one stray cell shows as 7999.
void ExpectLoadState(const TWorld& s) {
    int grass = 0;
    int green = 0;
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            grass += s.TrafficGrid[x][y] == cellGrass ? 1 : 0;
            green += s.LightGrid[x][y].State == lightGreen ? 1 : 0;
        }
    }
    EXPECT_EQ(grass, 8000);
    EXPECT_EQ(green, 8000);
    for (int i = 0; i < MaxVehicles; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.Vehicles[i].X, 0);
        EXPECT_EQ(s.Vehicles[i].Y, 0);
        EXPECT_EQ(s.Vehicles[i].Heading, hdNone);
    }
    // The count is 50 although every slot is empty, which is why the first vehicle added after
    // Setup lands in slot 50.
    EXPECT_EQ(s.VehicleCount, 50);
    EXPECT_EQ(s.SignalTicks, 0);
    EXPECT_EQ(s.SignalInterval, 40);
    EXPECT_FALSE(s.StopRequested);
    EXPECT_EQ(s.LaneRandomState, LaneRandomSeed);
}

TEST(WorldLoadState, HasTheDefinedValues) {
    ExpectLoadState(LoadWorld);
}

// The fixture's world is default-initialised on the heap, in memory earlier
// tests' fixtures may have used.
using FreshWorldTest = WorldTest;

TEST_F(FreshWorldTest, HasTheDefinedValues) {
    ExpectLoadState(world);
}

TEST(WorldLoadState, LightCellDefaultsToGreen) {
    // A const object with no initialiser compiles only if its type supplies the defaults, so this
    // line already demands that of LightCell.
    const LightCell light;
    EXPECT_EQ(light.State, lightGreen);
}

using WorldResetTest = WorldTest;

// Two entries disturb the slots and the count, and 57 ticks flip the lights once at 40 and leave
// the clock at 17. The rest is changed by hand, including a light value that is neither red nor
// green.
TEST_F(WorldResetTest, ReturnsAUsedWorldToTheLoadState) {
    SetupWorld(world);
    AddEastbound(world);
    AddNorthbound(world);
    Ticks(world, 57);
    ToggleIntersection(world, 50, 40);
    world.LightGrid[3][3].State = 7;
    world.StopRequested = true;
    world.SignalInterval = 9;
    // Without this check the comparison after the reset could pass merely because nothing had
    // changed.
    ASSERT_NE(Differences(world, LoadWorld), "");

    ResetWorldToLoadState(world);

    EXPECT_EQ(Differences(world, LoadWorld), "");
}

using WorldSetupTest = WorldTest;

// The four counts add up to 8000, so no cell holds any other code. 36 is four signals at each of
// nine crossroads; 44 is the 45 start vehicles less slot 29, whose cell keeps the signal code.
TEST_F(WorldSetupTest, CountsCellsByCode) {
    SetupWorld(world);
    EXPECT_EQ(CountCells(world, cellGrass), 6461);
    EXPECT_EQ(CountCells(world, cellRoad), 1459);
    EXPECT_EQ(CountCells(world, cellVehicle), 44);
    EXPECT_EQ(CountCells(world, cellSignal), 36);
}

TEST_F(WorldSetupTest, RoadCellsAreLaidAndEverythingElseIsGrass) {
    SetupWorld(world);
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            if (OnRoad(x, y)) {
                EXPECT_NE(world.TrafficGrid[x][y], cellGrass) << "(" << x << "," << y << ")";
            } else {
                EXPECT_EQ(world.TrafficGrid[x][y], cellGrass) << "(" << x << "," << y << ")";
            }
        }
    }
}

TEST_F(WorldSetupTest, SignalCellsAreExactlyTheThirtySixOfTheCrossroads) {
    SetupWorld(world);
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            // Comparing the two truth values checks both directions: a missing signal fails, and
            // so does an extra one elsewhere.
            EXPECT_EQ(world.TrafficGrid[x][y] == cellSignal, IsSignalCell({x, y}))
                << "(" << x << "," << y << ")";
        }
    }
}

// The slot puts a vehicle at (76,22) while the grid shows a signal there, so the grid alone does
// not tell where every vehicle is.
TEST_F(WorldSetupTest, SlotTwentyNineStandsUnderARedSignal) {
    SetupWorld(world);
    EXPECT_EQ(SlotOf(world, 29), (Slot{76, 22, hdNorth}));
    EXPECT_EQ(world.TrafficGrid[76][22], cellSignal);
    EXPECT_EQ(world.LightGrid[76][22].State, lightRed);
}

// The start cells of slots 0 to 44, five to a row, written out cell by cell.
struct StartGroup {
    int FirstSlot;
    std::int32_t Heading;
    TCell Cells[5];
};

// Googletest finds this through the argument's type, so it must stay in StartGroup's namespace. A
// failing row then reads like "slots 25..29".
void PrintTo(const StartGroup& g, std::ostream* os) {
    *os << "slots " << g.FirstSlot << ".." << g.FirstSlot + 4;
}

using StartVehicleTest = WorldTestWithParam<StartGroup>;

TEST_P(StartVehicleTest, FillsItsFiveSlots) {
    const StartGroup& g = GetParam();
    SetupWorld(world);
    for (int k = 0; k < 5; ++k) {
        const int slot = g.FirstSlot + k;
        SCOPED_TRACE(slot);
        const TCell cell = g.Cells[k];
        EXPECT_EQ(SlotOf(world, slot), (Slot{cell.X, cell.Y, g.Heading}));
        EXPECT_EQ(CellAt(world, cell), slot == 29 ? cellSignal : cellVehicle);
    }
}

// Each row runs from the rear vehicle to the front one: slots 25 to 29 head north from y 30 to y
// 22. Neighbours are two cells apart, but three in slots 20 to 24.
INSTANTIATE_TEST_SUITE_P(
    Scenario, StartVehicleTest,
    ::testing::Values(StartGroup{0, hdEast, {{0, 41}, {2, 41}, {4, 41}, {6, 41}, {8, 41}}},
                      StartGroup{5, hdWest, {{40, 39}, {38, 39}, {36, 39}, {34, 39}, {32, 39}}},
                      StartGroup{10, hdSouth, {{49, 20}, {49, 22}, {49, 24}, {49, 26}, {49, 28}}},
                      StartGroup{15, hdNorth, {{51, 10}, {51, 8}, {51, 6}, {51, 4}, {51, 2}}},
                      StartGroup{20, hdNorth, {{26, 20}, {26, 17}, {26, 14}, {26, 11}, {26, 8}}},
                      StartGroup{25, hdNorth, {{76, 30}, {76, 28}, {76, 26}, {76, 24}, {76, 22}}},
                      StartGroup{30, hdEast, {{75, 21}, {77, 21}, {79, 21}, {81, 21}, {83, 21}}},
                      StartGroup{35, hdEast, {{70, 61}, {72, 61}, {74, 61}, {76, 61}, {78, 61}}},
                      StartGroup{40, hdWest, {{20, 59}, {18, 59}, {16, 59}, {14, 59}, {12, 59}}}));

TEST_F(WorldSetupTest, LeavesSlotsFortyFiveOnEmpty) {
    SetupWorld(world);
    // Slots 45 to 49 lie inside the count of 50 and are still empty, so the heading hdNone, not
    // the count, tells an empty slot.
    for (int i = 45; i < MaxVehicles; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SlotOf(world, i), (Slot{0, 0, hdNone}));
    }
}

struct StartLight {
    const char* Name;
    TCell Centre;
    std::int32_t NorthSouth;
};

using StartLightTest = WorldTestWithParam<StartLight>;

TEST_P(StartLightTest, NorthSouthPairAgainstEastWestPair) {
    const StartLight& p = GetParam();
    SetupWorld(world);
    const std::int32_t eastWest = p.NorthSouth == lightGreen ? lightRed : lightGreen;
    const std::array<TCell, 4> cells = SignalCellsOf(p.Centre);
    // Relies on SignalCellsOf giving the north/south cells first. For C, with north/south red,
    // this is red, red, green, green.
    const std::int32_t expected[4] = {p.NorthSouth, p.NorthSouth, eastWest, eastWest};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(CellAt(world, cells[k]), cellSignal);
        EXPECT_EQ(LightAt(world, cells[k]), expected[k]);
    }
}

// The centre and the four corners start with north/south red, the four between them with green, so
// neighbouring crossroads start in opposite phases.
INSTANTIATE_TEST_SUITE_P(
    Scenario, StartLightTest,
    ::testing::Values(StartLight{"C", {50, 40}, lightRed}, StartLight{"NW", {25, 20}, lightRed},
                      StartLight{"NE", {75, 20}, lightRed}, StartLight{"SW", {25, 60}, lightRed},
                      StartLight{"SE", {75, 60}, lightRed}, StartLight{"N", {50, 20}, lightGreen},
                      StartLight{"W", {25, 40}, lightGreen}, StartLight{"E", {75, 40}, lightGreen},
                      StartLight{"S", {50, 60}, lightGreen}),
    RowName);

// Red holds back a vehicle in front of the signal cell, not one already on it, so slot 29 drives
// off. It leaves plain road behind, hence one signal code fewer (35) and one vehicle mark more
// (45).
TEST_F(WorldSetupTest, FirstTickMovesSlotTwentyNineOffItsSignal) {
    SetupWorld(world);
    StepWorld(world);
    EXPECT_EQ(SlotOf(world, 29), (Slot{76, 21, hdNorth}));
    EXPECT_EQ(world.TrafficGrid[76][22], cellRoad);
    EXPECT_EQ(world.TrafficGrid[76][21], cellVehicle);
    EXPECT_EQ(CountCells(world, cellVehicle), 45);
    EXPECT_EQ(CountCells(world, cellSignal), 35);
}

// Setup on a world that has seen use: vehicles moved and added, lights
// flipped by hand and by the clock.
void UseTheWorld(TWorld& world) {
    // Three entries raise the count from 50 to 53, and 45 + 3 ticks carry the clock past its flip
    // at 40 to stand at 8.
    SetupWorld(world);
    AddEastbound(world);
    AddSouthbound(world);
    Ticks(world, 45);
    ToggleIntersection(world, 25, 60);
    AddWestbound(world);
    Ticks(world, 3);
}

struct SetupStart {
    const char* Name;
    void (*Prepare)(TWorld&);
};

using RepeatedSetupTest = WorldTestWithParam<SetupStart>;

TEST_P(RepeatedSetupTest, SecondSetupChangesNothing) {
    GetParam().Prepare(world);
    SetupWorld(world);
    // The reference is taken after the first Setup, not from a fresh world, because a used world
    // keeps its count, clock and added vehicles through Setup.
    const TWorld once = world;
    SetupWorld(world);
    EXPECT_EQ(Differences(world, once), "");
}

INSTANTIATE_TEST_SUITE_P(Starts, RepeatedSetupTest,
                         ::testing::Values(SetupStart{"FreshWorld", [](TWorld&) {}},
                                           SetupStart{"UsedWorld", UseTheWorld}),
                         RowName);

TEST_F(WorldSetupTest, KeepsCountClockAndLightsOffTheSignalCells) {
    UseTheWorld(world);
    const TWorld before = world;
    // Both values must differ from a fresh world's 50 and 0, or a Setup that reset them would go
    // unnoticed.
    ASSERT_EQ(before.VehicleCount, 53);
    ASSERT_NE(before.SignalTicks, 0);

    SetupWorld(world);

    EXPECT_EQ(world.VehicleCount, before.VehicleCount);
    EXPECT_EQ(world.SignalTicks, before.SignalTicks);
    for (int i = FirstEntrySlot; i < before.VehicleCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SlotOf(world, i), SlotOf(before, i));
    }
    // After the clock's flip every light off the signal cells is red.
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            if (!IsSignalCell({x, y})) {
                ASSERT_EQ(world.LightGrid[x][y].State, lightRed) << "(" << x << "," << y << ")";
            }
        }
    }
}

// The 40 ticks flip every signal, and the two buttons turn C and SE back. The second Setup thus
// meets two crossroads in their start phase and seven in the opposite one, which merely flipping
// them all could not put right.
TEST_F(WorldSetupTest, RestoresTheStartLightsOfTheSignalCells) {
    SetupWorld(world);
    const TWorld fresh = world;
    Ticks(world, 40);
    ToggleIntersection(world, 50, 40);
    ToggleIntersection(world, 75, 60);
    SetupWorld(world);
    for (TCell c : AllSignalCells()) {
        EXPECT_EQ(LightAt(world, c), LightAt(fresh, c)) << "(" << c.X << "," << c.Y << ")";
    }
}

// An added vehicle keeps its slot through Setup, but its cell is whatever
// Setup writes there: road, or a start vehicle's mark.
struct AddedThenSetup {
    const char* Name;
    int TicksBeforeSetup;
    TCell Position;
    std::int32_t CellAfterSetup;
};

using AddedVehicleSetupTest = WorldTestWithParam<AddedThenSetup>;

TEST_P(AddedVehicleSetupTest, SlotSurvivesCellIsRewritten) {
    const AddedThenSetup& p = GetParam();
    SetupWorld(world);
    AddEastbound(world); // the first draw is lane 1: row 41
    // The lane is drawn from the world's generator, so a changed seed or draw fails here and not
    // in the position checks below.
    ASSERT_EQ(SlotOf(world, 50), (Slot{1, 41, hdEast}));
    Ticks(world, p.TicksBeforeSetup);
    ASSERT_EQ(SlotOf(world, 50), (Slot{p.Position.X, p.Position.Y, hdEast}));

    SetupWorld(world);

    EXPECT_EQ(SlotOf(world, 50), (Slot{p.Position.X, p.Position.Y, hdEast}));
    EXPECT_EQ(CellAt(world, p.Position), p.CellAfterSetup);
    EXPECT_EQ(world.VehicleCount, 51);
}

INSTANTIATE_TEST_SUITE_P(Cases, AddedVehicleSetupTest,
                         ::testing::Values(AddedThenSetup{"OnPlainRoad", 0, {1, 41}, cellRoad},
                                           // slot 1's start cell, freed by slot 1 in the same tick
                                           AddedThenSetup{"OnAStartCell", 1, {2, 41}, cellVehicle}),
                         RowName);

// Setup leaves the clock at 39, so the first tick is the fortieth and flips the lights. Within a
// tick the vehicles move before the clock advances, so they feel that flip only from the second
// tick on.
TEST_F(WorldSetupTest, WithClockAboutToFlipFirstTickUsesSetupLights) {
    world.SignalTicks = 39;
    SetupWorld(world);
    EXPECT_EQ(world.SignalTicks, 39);
    const std::array<TCell, 4> c = SignalCellsOf({50, 40});

    StepWorld(world);
    // Moved under the Setup lights: NE's north/south pair was red, so slot 28
    // stopped before it instead of hopping.
    EXPECT_EQ(SlotOf(world, 28), (Slot{76, 23, hdNorth}));
    EXPECT_EQ(world.SignalTicks, 0);

    // From the second tick on C's north/south pair is green, for a whole
    // interval.
    for (int tick = 2; tick <= 41; ++tick) {
        SCOPED_TRACE(tick);
        EXPECT_EQ(LightAt(world, c[0]), lightGreen);
        EXPECT_EQ(LightAt(world, c[1]), lightGreen);
        EXPECT_EQ(LightAt(world, c[2]), lightRed);
        EXPECT_EQ(LightAt(world, c[3]), lightRed);
        StepWorld(world);
    }
    EXPECT_EQ(LightAt(world, c[0]), lightRed);
}

// Slot 28 moves before slot 29 in a pass, so with green it takes (76,21) first. Under the
// untouched Setup lights it stops at (76,23), and slot 29 gets that cell.
TEST_F(WorldSetupTest, NorthEastPressedOnceLetsSlotTwentyEightHopPastSlotTwentyNine) {
    SetupWorld(world);
    ToggleIntersection(world, 75, 20);
    ASSERT_EQ(world.LightGrid[76][22].State, lightGreen);

    StepWorld(world);

    // Slot 28 steps to (76,23) and hops over the signal cell (76,22), which
    // slot 29 still stands on, into (76,21); slot 29 then finds it taken.
    EXPECT_EQ(SlotOf(world, 28), (Slot{76, 21, hdNorth}));
    EXPECT_EQ(SlotOf(world, 29), (Slot{76, 22, hdNorth}));
    EXPECT_EQ(world.TrafficGrid[76][22], cellSignal);
    EXPECT_EQ(world.TrafficGrid[76][23], cellRoad);
    EXPECT_EQ(world.TrafficGrid[76][21], cellVehicle);
}

} // namespace
