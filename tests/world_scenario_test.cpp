// Scenarios: the geometry of any grid of crossroads against the window's
// tables, the scenarios refused, and the rules a scenario adds (open edges
// and their trips, entry queues, turns, clearance), each on a small world
// built to show it; and random commands on worlds of every kind of scenario
// with their invariants checked after each.
#include "GridWorld.h"
#include "Measures.h"
#include "Scenario.h"
#include "ScenarioSetup.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "WorldPass.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

using namespace traffic;

// A grid of `rows` by `columns` crossroads, open edges, no start vehicles.
TScenario Open(std::int32_t rows, std::int32_t columns, std::int32_t rowSpacing = 20,
               std::int32_t columnSpacing = 25) {
    TScenario s;
    s.Rows = rows;
    s.Columns = columns;
    s.RowSpacing = rowSpacing;
    s.ColumnSpacing = columnSpacing;
    s.OpenEdges = true;
    s.StartVehicles = false;
    return s;
}

TEST(ScenarioGeometry, TheWindowsScenarioHasTheWindowsCrossroadsSignalsLanesAndApproaches) {
    const TScenario s = Classic();
    ASSERT_EQ(s.Width(), GridWidth);
    ASSERT_EQ(s.Height(), GridHeight);
    for (std::int32_t c = 0; c < s.CrossroadsCount(); ++c) {
        EXPECT_EQ(s.Centre(c), Crossroads[c].Centre) << c;
        for (std::int32_t k = 0; k < SignalsPerCrossroads; ++k) {
            constexpr std::int32_t headings[] = {hdSouth, hdNorth, hdWest, hdEast};
            EXPECT_EQ(s.CrossroadsOfSignal(headings[k], SignalCell(s.Centre(c), k)), c);
        }
    }
    // The entry cells of the window's Add buttons, lane by lane.
    const TCell entries[12] = {{1, 21},  {1, 41},  {1, 61},  {99, 19}, {99, 39}, {99, 59},
                               {26, 79}, {51, 79}, {76, 79}, {24, 1},  {49, 1},  {74, 1}};
    for (std::int32_t lane = 0; lane < s.EntryLaneCount(); ++lane) {
        EXPECT_EQ(s.EntryOf(lane).Cell, entries[lane]) << lane;
    }
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            for (const std::int32_t heading : {hdNorth, hdSouth, hdEast, hdWest, hdNone}) {
                ASSERT_EQ(s.ApproachAt(x, y, heading), measures::ApproachAt(x, y, heading))
                    << x << ", " << y << " heading " << heading;
            }
        }
    }
}

struct BadScenario {
    const char* Name;
    void (*Break)(TScenario&);
    const char* Field;
};

const BadScenario BadScenarios[] = {
    {"NoRows", [](TScenario& s) { s.Rows = 0; }, "rows"},
    {"TooManyColumns", [](TScenario& s) { s.Columns = MaxGridRoads + 1; }, "columns"},
    {"RoadsTooClose", [](TScenario& s) { s.RowSpacing = MinRoadSpacing - 1; }, "row_spacing"},
    {"NoTable", [](TScenario& s) { s.TableSize = 0; }, "table"},
    {"NegativeTurn", [](TScenario& s) { s.LeftMillionths = -1; }, "turns"},
    {"TurnsPastOne",
     [](TScenario& s) {
         s.LeftMillionths = 600'000;
         s.RightMillionths = 500'000;
     },
     "turns"},
    {"ClearanceAsLongAsTheClock", [](TScenario& s) { s.Clearance = s.SignalInterval; },
     "clearance"},
    {"StartVehiclesElsewhere", [](TScenario& s) { s.Rows = 4; }, "start_vehicles"},
    {"PastTheMemoryBound",
     [](TScenario& s) {
         s.StartVehicles = false;
         s.Rows = s.Columns = MaxGridRoads;
         s.RowSpacing = s.ColumnSpacing = MaxRoadSpacing;
     },
     "MiB"},
};

class BadScenarioTest : public testing::TestWithParam<BadScenario> {};

TEST_P(BadScenarioTest, IsRefusedNamingItsField) {
    TScenario s = Classic();
    GetParam().Break(s);
    EXPECT_NE(ScenarioError(s).find(GetParam().Field), std::string::npos) << ScenarioError(s);
}

INSTANTIATE_TEST_SUITE_P(Checks, BadScenarioTest, testing::ValuesIn(BadScenarios),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ScenarioSetup, AGridHasItsRoadsAndASignalOnEveryLaneIntoEveryCrossroads) {
    const TScenario s = Open(2, 3, 10, 12);
    ASSERT_EQ(ScenarioError(s), "");
    TGridWorld world(s);
    SetupWorld(world);
    std::int32_t roads = 0, signals = 0, green = 0;
    for (std::int32_t x = 0; x < s.Width(); ++x) {
        for (std::int32_t y = 0; y < s.Height(); ++y) {
            const bool onRoad = (y % 10 >= 9 || y % 10 <= 1) && y >= 9 && y <= 21;
            const bool onColumn = (x % 12 >= 11 || x % 12 <= 1) && x >= 11 && x <= 37;
            const std::uint8_t cell = CellOf(world, x, y);
            EXPECT_EQ(cell != cellGrass, onRoad || onColumn) << x << ", " << y;
            roads += cell == cellRoad;
            if (cell == cellSignal) {
                ++signals;
                green += LightIsGreen(world, x, y);
            }
        }
    }
    EXPECT_EQ(signals, 4 * s.CrossroadsCount());
    EXPECT_EQ(green, 2 * s.CrossroadsCount()); // one pair of each
    // The checkerboard: the top left crossroads lets east/west traffic go,
    // its neighbour north/south traffic.
    EXPECT_FALSE(SignalShowsGreen(world, 0, 0));
    EXPECT_TRUE(SignalShowsGreen(world, 0, 3));
    EXPECT_TRUE(SignalShowsGreen(world, 1, 0));
}

// A lone eastbound arrival on a 1 by 1 grid with the east/west pair green:
// it enters, crosses and leaves, its trip told in cells and passes.
TEST(OpenEdges, AVehicleDrivesOffTheFarEdgeAndItsTripIsTold) {
    TGridWorld world(Open(1, 1));
    SetupWorld(world);
    ASSERT_TRUE(SignalShowsGreen(world, 0, 3)); // eastbound signal
    ASSERT_TRUE(Arrive(world, 0));
    std::int64_t left = 0;
    for (std::int32_t pass = 0; pass < 100 && left == 0; ++pass) {
        StepWorld(world);
        EXPECT_EQ(world.VehicleCount, world.Finished.empty() ? 1 : 0);
        if (!world.Finished.empty()) {
            const TFinishedTrip& trip = world.Finished.front();
            EXPECT_EQ(trip.Trip.Lane, 0);
            EXPECT_EQ(trip.Trip.Arrived, 0);
            EXPECT_EQ(trip.Trip.Entered, 0);
            EXPECT_EQ(trip.ExitHeading, hdEast);
            EXPECT_EQ(trip.Trip.Cells, world.Width - 2); // from column 1 to the last
            left = trip.Left;
        }
    }
    // A cell a pass, but two more at the signal: the step and the hop.
    EXPECT_EQ(left, world.Width - 2 - 2 + 1);
    EXPECT_EQ(world.Vehicles[0], TVehicle{});
    EXPECT_EQ(world.Free[0], 1);
    ASSERT_TRUE(Arrive(world, 0));
    StepWorld(world);
    EXPECT_EQ(world.Vehicles[0].Heading, hdEast); // the freed slot again
}

TEST(OpenEdges, ArrivalsWaitInTheirLanesQueueInOrderUpToItsLimit) {
    TScenario s = Open(1, 1);
    s.QueueLimit = 3;
    TGridWorld world(s);
    SetupWorld(world);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(Arrive(world, 0), k < 3) << k;
    }
    StepWorld(world); // the first enters and steps on
    StepWorld(world); // the second enters behind it
    EXPECT_EQ(Waiting(world), 1);
    EXPECT_EQ(world.Trips[0].Arrived, 0);
    EXPECT_EQ(world.Trips[1].Entered, 1);
    EXPECT_EQ(world.Vehicles[1].X, EastboundEntryColumn + 1);
}

TEST(OpenEdges, AFullTableKeepsEveryQueueWaiting) {
    TScenario s = Open(1, 1);
    s.TableSize = 1;
    TGridWorld world(s);
    SetupWorld(world);
    Arrive(world, 0);
    Arrive(world, 2);
    StepWorld(world);
    EXPECT_EQ(world.VehicleCount, 1);
    EXPECT_EQ(Waiting(world), 1);
}

struct TurnCase {
    const char* Name;
    std::int32_t Left, Right;
    std::int32_t Heading; // it leaves heading so
};

const TurnCase TurnCases[] = {
    {"Straight", 0, 0, hdEast},
    {"Left", 1'000'000, 0, hdNorth},
    {"Right", 0, 1'000'000, hdSouth},
};

class TurnTest : public testing::TestWithParam<TurnCase> {};

// An eastbound vehicle through the one crossroads of a 1 by 1 grid, green:
// straight on, or taking the crossing lane left (at the square's third
// cell) or right (at its first), and leaving by that edge.
TEST_P(TurnTest, AVehicleTurnsOntoTheCrossingLaneAtItsCell) {
    TScenario s = Open(1, 1);
    s.LeftMillionths = GetParam().Left;
    s.RightMillionths = GetParam().Right;
    TGridWorld world(s);
    SetupWorld(world);
    const TCell centre = s.Centre(0);
    Arrive(world, 0);
    std::int32_t turnedAt = -1;
    for (std::int32_t pass = 0; pass < 200 && world.Finished.empty(); ++pass) {
        StepWorld(world);
        const TVehicle& v = world.Vehicles[0];
        if (turnedAt < 0 && v.Heading != hdEast && v.Heading != hdNone) {
            turnedAt = v.X;
            EXPECT_EQ(v.Y, EastboundRow(centre.Y));
        }
    }
    ASSERT_EQ(world.Finished.size(), 1u);
    EXPECT_EQ(world.Finished.front().ExitHeading, GetParam().Heading);
    if (GetParam().Right > 0) {
        EXPECT_EQ(turnedAt, centre.X - 1);
    } else if (GetParam().Left > 0) {
        EXPECT_EQ(turnedAt, centre.X + 1);
    } else {
        EXPECT_EQ(turnedAt, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Shares, TurnTest, testing::ValuesIn(TurnCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Clearance, AFlippedCrossroadsShowsRedAtEverySignalForItsPasses) {
    TScenario s = Open(1, 1);
    s.Clearance = 3;
    TGridWorld world(s);
    SetupWorld(world);
    ToggleCrossroads(world, 0);
    for (std::int32_t pass = 0; pass < 3; ++pass) {
        for (std::int32_t k = 0; k < SignalsPerCrossroads; ++k) {
            EXPECT_FALSE(SignalShowsGreen(world, 0, k)) << pass << ", " << k;
        }
        StepWorld(world);
    }
    EXPECT_TRUE(SignalShowsGreen(world, 0, 0)); // the north/south pair, flipped
    EXPECT_FALSE(SignalShowsGreen(world, 0, 3));
}

TEST(Clearance, HoldsAVehicleAtItsSignal) {
    TScenario s = Open(1, 1);
    s.Clearance = 5;
    TGridWorld world(s);
    SetupWorld(world);
    const TCell centre = s.Centre(0);
    const std::int32_t row = EastboundRow(centre.Y);
    // Stopped before the eastbound signal, which is green, in a clearance.
    world.Vehicles[0] = {centre.X - 3, row, hdEast};
    world.Free[0] = 0;
    world.SlotsInUse = 1;
    world.VehicleCount = 1;
    CellOf(world, centre.X - 3, row) = cellVehicle;
    ToggleCrossroads(world, 0);
    ToggleCrossroads(world, 0); // green again, but clearing
    for (int pass = 0; pass < 5; ++pass) {
        StepWorld(world);
        EXPECT_EQ(world.Vehicles[0].X, centre.X - 3) << pass;
    }
    StepWorld(world);
    EXPECT_EQ(world.Vehicles[0].X, centre.X - 1);
}

// What every world of a scenario keeps true, whatever was done to it.
void ExpectWhole(const TGridWorld& world, std::uint64_t seed) {
    const TScenario& s = world.Scenario;
    std::int32_t marked = 0, vehicles = 0;
    for (const std::uint8_t cell : world.Cells) {
        ASSERT_LE(cell, cellSignal) << seed;
        marked += cell == cellVehicle;
    }
    for (std::size_t slot = 0; slot < world.Vehicles.size(); ++slot) {
        const TVehicle& v = world.Vehicles[slot];
        if (v.Heading == hdNone) {
            continue;
        }
        ++vehicles;
        ASSERT_TRUE(v.X >= 0 && v.Y >= 0 && v.X < s.Width() && v.Y < s.Height()) << seed;
        ASSERT_NE(CellOf(world, v.X, v.Y), cellGrass) << seed;
        if (s.OpenEdges) {
            ASSERT_EQ(world.Free[slot], 0) << seed;
            ASSERT_LT(static_cast<std::int32_t>(slot), world.SlotsInUse) << seed;
        }
    }
    // A mark is a vehicle's (Setup may erase marks, never make one).
    ASSERT_LE(marked, vehicles) << seed;
    if (s.OpenEdges) {
        ASSERT_EQ(vehicles, world.VehicleCount) << seed;
        ASSERT_LE(Waiting(world), std::int64_t{s.QueueLimit} * s.EntryLaneCount()) << seed;
    }
}

TEST(ScenarioCommands, RandomCommandsKeepEveryKindOfWorldWhole) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 60; ++round) {
        TScenario s =
            Open(1 + static_cast<std::int32_t>(rng() % 4), 1 + static_cast<std::int32_t>(rng() % 4),
                 MinRoadSpacing + static_cast<std::int32_t>(rng() % 20),
                 MinRoadSpacing + static_cast<std::int32_t>(rng() % 20));
        s.OpenEdges = rng() % 3 != 0;
        s.TableSize = 1 + static_cast<std::int32_t>(rng() % 80);
        s.LeftMillionths = static_cast<std::int32_t>(rng() % 300'000);
        s.RightMillionths = static_cast<std::int32_t>(rng() % 300'000);
        s.Clearance = static_cast<std::int32_t>(rng() % 4);
        s.QueueLimit = 1 + static_cast<std::int32_t>(rng() % 10);
        ASSERT_EQ(ScenarioError(s), "");
        TGridWorld world(s);
        SetupWorld(world);
        for (int command = 0; command < 400; ++command) {
            switch (rng() % 6) {
            case 0:
                if (s.OpenEdges) {
                    Arrive(world, static_cast<std::int32_t>(rng() % s.EntryLaneCount()));
                } else {
                    AddVehicleAt(world, rng() % 4);
                }
                break;
            case 1:
                ToggleCrossroads(world, static_cast<std::int32_t>(rng() % s.CrossroadsCount()));
                break;
            case 2:
                SetupWorld(world);
                break;
            default:
                StepWorld(world);
            }
            ExpectWhole(world, static_cast<std::uint64_t>(round) * 1000 + command);
        }
    }
}

} // namespace
