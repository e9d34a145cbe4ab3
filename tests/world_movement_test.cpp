// Movement: wrap at the far edge, one step onto free road, one hop over a
// green signal; slots move in index order on the live map.
#include "WorldTestSupport.h"

#include <random>
#include <utility>
#include <vector>

namespace {

using namespace worldtest;
using namespace traffic;
using worldtest::PrintTo;

// The scenario's roads and signals, no vehicles on them.
class EmptyRoadsTest : public WorldTest {
protected:
    void SetUp() override { SetupWithoutVehicles(world); }
};

template <class Param>
class EmptyRoadsTestWithParam : public EmptyRoadsTest,
                                public ::testing::WithParamInterface<Param> {};

// C's eastbound signal and the cell beyond it.
constexpr TCell EastSignalC{48, 41};
constexpr TCell BeyondEastSignalC{49, 41};

struct NotMoving {
    const char* Name;
    Slot Contents;
};

using NotMovingSlotTest = WorldTestWithParam<NotMoving>;

TEST_P(NotMovingSlotTest, StaysAndChangesNothing) {
    SetupWorld(world);
    LightAt(world, EastSignalC) = lightGreen;
    const Slot s = GetParam().Contents;
    world.Vehicles[46] = {s.X, s.Y, s.Heading};
    const TWorld before = world;

    StepVehicle(world, world.Vehicles[46]);

    EXPECT_EQ(SlotOf(world, 46), s);
    EXPECT_EQ(Differences(world, before), "");
}

INSTANTIATE_TEST_SUITE_P(Slots, NotMovingSlotTest,
                         ::testing::Values(NotMoving{"EmptyAtOrigin", {0, 0, hdNone}},
                                           NotMoving{"EmptyBeforeGreenSignal", {47, 41, hdNone}},
                                           NotMoving{"EmptyAtFarCorner", {99, 79, hdNone}},
                                           NotMoving{"EmptyOutsideTheGrid", {-7, 500, hdNone}},
                                           NotMoving{"EmptyJustPastTheGrid", {100, 80, hdNone}},
                                           NotMoving{"HeadingOne", {47, 41, 1}},
                                           NotMoving{"HeadingTwo", {47, 41, 2}},
                                           NotMoving{"HeadingSeven", {47, 41, 7}}),
                         RowName);

struct QueueCase {
    const char* Name;
    int SlotAt10; // slot of the vehicle at (10,41)
    int SlotAt11; // slot of the vehicle at (11,41)
    std::int32_t EndOf10;
    std::int32_t EndOf11;
};

using QueueTest = EmptyRoadsTestWithParam<QueueCase>;

TEST_P(QueueTest, LowerSlotMovesFirst) {
    const QueueCase& p = GetParam();
    PlaceVehicle(world, p.SlotAt10, 10, 41, hdEast);
    PlaceVehicle(world, p.SlotAt11, 11, 41, hdEast);

    StepAllVehicles(world);

    EXPECT_EQ(SlotOf(world, p.SlotAt10), (Slot{p.EndOf10, 41, hdEast}));
    EXPECT_EQ(SlotOf(world, p.SlotAt11), (Slot{p.EndOf11, 41, hdEast}));
    EXPECT_EQ(world.TrafficGrid[10][41], p.EndOf10 == 10 ? cellVehicle : cellRoad);
    EXPECT_EQ(world.TrafficGrid[11][41], p.EndOf10 == 11 ? cellVehicle : cellRoad);
    EXPECT_EQ(world.TrafficGrid[12][41], cellVehicle);
    EXPECT_EQ(CountCells(world, cellVehicle), 2);
}

INSTANTIATE_TEST_SUITE_P(Orders, QueueTest,
                         ::testing::Values(QueueCase{"FrontHasLowerSlot", 8, 3, 11, 12},
                                           QueueCase{"FrontHasHigherSlot", 3, 8, 10, 12}),
                         RowName);

struct SignalApproach {
    const char* Name;
    std::int32_t StartX;  // eastbound on row 41
    std::int32_t Light;   // at (48,41)
    std::int32_t Landing; // code of (49,41)
    std::int32_t EndX;
};

using SignalApproachTest = EmptyRoadsTestWithParam<SignalApproach>;

TEST_P(SignalApproachTest, StepsThenHopsOnlyOverGreenOntoRoad) {
    const SignalApproach& p = GetParam();
    PlaceVehicle(world, 0, p.StartX, 41, hdEast);
    LightAt(world, EastSignalC) = p.Light;
    CellAt(world, BeyondEastSignalC) = p.Landing;

    StepVehicle(world, world.Vehicles[0]);

    EXPECT_EQ(SlotOf(world, 0), (Slot{p.EndX, 41, hdEast}));
    EXPECT_EQ(CellAt(world, EastSignalC), cellSignal);
    EXPECT_EQ(LightAt(world, EastSignalC), p.Light);
    EXPECT_EQ(world.TrafficGrid[p.EndX][41], cellVehicle);
    for (std::int32_t x = p.StartX; x < p.EndX; ++x) {
        if (x != EastSignalC.X) {
            EXPECT_EQ(world.TrafficGrid[x][41], cellRoad) << x;
        }
    }
    if (p.EndX != BeyondEastSignalC.X) {
        EXPECT_EQ(CellAt(world, BeyondEastSignalC), p.Landing);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalApproachTest,
    ::testing::Values(SignalApproach{"WaitsAtRed", 47, lightRed, cellRoad, 47},
                      SignalApproach{"HopsOnGreen", 47, lightGreen, cellRoad, 49},
                      SignalApproach{"StepsAndHopsOnGreen", 46, lightGreen, cellRoad, 49},
                      SignalApproach{"StepsUpToRed", 46, lightRed, cellRoad, 47},
                      SignalApproach{"LandingTaken", 47, lightGreen, cellVehicle, 47},
                      SignalApproach{"StepsUpToTakenLanding", 46, lightGreen, cellVehicle, 47},
                      SignalApproach{"LandingGrass", 47, lightGreen, cellGrass, 47},
                      SignalApproach{"LandingSignal", 47, lightGreen, cellSignal, 47},
                      SignalApproach{"LandingCodeSeven", 47, lightGreen, 7, 47},
                      SignalApproach{"LightFive", 47, 5, cellRoad, 47},
                      SignalApproach{"LightMinusOne", 47, -1, cellRoad, 47}),
    RowName);

struct WrapCase {
    const char* Name;
    std::int32_t Heading;
    TCell Start;   // on the far edge
    TCell ReEntry; // where the wrap puts it
    TCell Next;    // one step on from the re-entry cell
};

using WrapTest = EmptyRoadsTestWithParam<WrapCase>;

TEST_P(WrapTest, ReEntersAndStepsOnFreeLane) {
    const WrapCase& p = GetParam();
    PlaceVehicle(world, 0, p.Start.X, p.Start.Y, p.Heading);

    StepAllVehicles(world);

    EXPECT_EQ(SlotOf(world, 0), (Slot{p.Next.X, p.Next.Y, p.Heading}));
    EXPECT_EQ(CellAt(world, p.Start), cellRoad);
    EXPECT_EQ(CellAt(world, p.ReEntry), cellRoad);
    EXPECT_EQ(CellAt(world, p.Next), cellVehicle);
    EXPECT_EQ(CountCells(world, cellVehicle), 1);
}

// The wrap neither tests nor marks the re-entry cell: on a blocked lane the
// vehicle stops there and the cell keeps whatever it held.
TEST_P(WrapTest, StopsUnmarkedOnBlockedLane) {
    const WrapCase& p = GetParam();
    for (std::int32_t reEntryCode : {cellRoad, cellVehicle}) {
        SCOPED_TRACE(reEntryCode);
        SetupWithoutVehicles(world);
        PlaceVehicle(world, 0, p.Start.X, p.Start.Y, p.Heading);
        CellAt(world, p.Next) = cellVehicle;
        CellAt(world, p.ReEntry) = reEntryCode;

        StepVehicle(world, world.Vehicles[0]);

        EXPECT_EQ(SlotOf(world, 0), (Slot{p.ReEntry.X, p.ReEntry.Y, p.Heading}));
        EXPECT_EQ(CellAt(world, p.Start), cellRoad);
        EXPECT_EQ(CellAt(world, p.ReEntry), reEntryCode);
        EXPECT_EQ(CellAt(world, p.Next), cellVehicle);
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, WrapTest,
                         ::testing::Values(WrapCase{"East", hdEast, {99, 41}, {1, 41}, {2, 41}},
                                           WrapCase{"West", hdWest, {0, 39}, {99, 39}, {98, 39}},
                                           WrapCase{"North", hdNorth, {51, 0}, {51, 79}, {51, 78}},
                                           WrapCase{"South", hdSouth, {49, 79}, {49, 1}, {49, 2}}),
                         RowName);

// Near the far edge the signal or the landing cell of a hop would lie
// outside the grid. Grids are stored column after column, so one row past
// the top or bottom of a column is a cell of the neighbouring column: those
// cells are set up as a green signal or as road, where reading them in place
// of the missing cells would let the vehicle hop.
struct EdgeCase {
    const char* Name;
    std::int32_t Heading;
    TCell Start;
    std::vector<TCell> Signals; // green
    TCell End;
};

using EdgeHopTest = WorldTestWithParam<EdgeCase>;

TEST_P(EdgeHopTest, NoHopBeyondTheGrid) {
    const EdgeCase& p = GetParam();
    FillGrid(world, cellRoad);
    for (TCell s : p.Signals) {
        CellAt(world, s) = cellSignal;
        LightAt(world, s) = lightGreen;
    }
    PlaceVehicle(world, 0, p.Start.X, p.Start.Y, p.Heading);

    StepVehicle(world, world.Vehicles[0]);

    EXPECT_EQ(SlotOf(world, 0), (Slot{p.End.X, p.End.Y, p.Heading}));
    EXPECT_EQ(CellAt(world, p.End), cellVehicle);
    EXPECT_EQ(CountCells(world, cellVehicle), 1);
    EXPECT_EQ(CountCells(world, cellSignal), static_cast<int>(p.Signals.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Edges, EdgeHopTest,
    ::testing::Values(
        // (51,-1) would be (50,79), (51,-2) would be (50,78).
        EdgeCase{"NorthOntoLastRow", hdNorth, {51, 1}, {{50, 79}}, {51, 0}},
        EdgeCase{"NorthSignalOnLastRow", hdNorth, {51, 2}, {{51, 0}}, {51, 1}},
        // (49,80) would be (50,0), (49,81) would be (50,1).
        EdgeCase{"SouthOntoLastRow", hdSouth, {49, 78}, {{50, 0}}, {49, 79}},
        EdgeCase{"SouthSignalOnLastRow", hdSouth, {49, 77}, {{49, 79}}, {49, 78}},
        EdgeCase{"EastOntoLastColumn", hdEast, {98, 41}, {}, {99, 41}},
        EdgeCase{"EastSignalOnLastColumn", hdEast, {97, 41}, {{99, 41}}, {98, 41}},
        EdgeCase{"WestOntoLastColumn", hdWest, {1, 39}, {}, {0, 39}},
        EdgeCase{"WestSignalOnLastColumn", hdWest, {2, 39}, {{0, 39}}, {1, 39}},
        // A hop that lands on the edge itself is allowed.
        EdgeCase{"EastHopsOntoLastColumn", hdEast, {96, 41}, {{98, 41}}, {99, 41}},
        EdgeCase{"NorthHopsOntoLastRow", hdNorth, {51, 2}, {{51, 1}}, {51, 0}}),
    RowName);

// An eastbound vehicle at (50,41) steps into (51,41); a northbound one at
// (51,43) hops over C's green northbound signal (51,42) into the same cell.
struct CrossCase {
    const char* Name;
    int EastSlot;
    int NorthSlot;
    Slot EastEnd;
    Slot NorthEnd;
};

using CrossTrafficTest = EmptyRoadsTestWithParam<CrossCase>;

TEST_P(CrossTrafficTest, LowerSlotTakesTheSharedCell) {
    const CrossCase& p = GetParam();
    world.LightGrid[51][42].State = lightGreen;
    PlaceVehicle(world, p.EastSlot, 50, 41, hdEast);
    PlaceVehicle(world, p.NorthSlot, 51, 43, hdNorth);

    StepAllVehicles(world);

    EXPECT_EQ(SlotOf(world, p.EastSlot), p.EastEnd);
    EXPECT_EQ(SlotOf(world, p.NorthSlot), p.NorthEnd);
    EXPECT_EQ(world.TrafficGrid[51][42], cellSignal);
    EXPECT_EQ(CountCells(world, cellVehicle), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, CrossTrafficTest,
    ::testing::Values(CrossCase{"EastboundLower", 3, 7, {51, 41, hdEast}, {51, 43, hdNorth}},
                      CrossCase{"NorthboundLower", 7, 3, {50, 41, hdEast}, {51, 41, hdNorth}}),
    RowName);

using MovementTest = EmptyRoadsTest;

TEST_F(MovementTest, GridlockAroundTheCentreNeverClears) {
    const Slot ring[8] = {
        {49, 41, hdEast}, {50, 41, hdEast}, {51, 41, hdNorth}, {51, 40, hdNorth},
        {51, 39, hdWest}, {50, 39, hdWest}, {49, 39, hdSouth}, {49, 40, hdSouth},
    };
    for (int i = 0; i < 8; ++i) {
        PlaceVehicle(world, i * 3, ring[i].X, ring[i].Y, ring[i].Heading);
    }
    const TWorld start = world;

    for (int tick = 1; tick <= 300; ++tick) {
        StepWorld(world);
        if (tick % 13 == 0) {
            ToggleIntersection(world, 50, 40);
        }
    }

    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SlotOf(world, i * 3), ring[i]);
    }
    TWorld now = world;
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            now.LightGrid[x][y] = start.LightGrid[x][y];
        }
    }
    now.SignalTicks = start.SignalTicks;
    EXPECT_EQ(Differences(now, start), "");
}

// Slot 29 starts on NE's northbound signal cell, which Setup wrote over it.
// Leaving, it leaves plain road behind: the column has no signal there any
// more, and the vehicles behind it pass while NE's light is still red.
using ScenarioMovementTest = WorldTest;

TEST_F(ScenarioMovementTest, VehicleOnASignalCellLeavesRoadBehind) {
    SetupWorld(world);
    StepWorld(world);
    EXPECT_EQ(world.TrafficGrid[76][22], cellRoad);

    bool passed[4] = {};
    for (int tick = 2; tick < 40; ++tick) {
        StepWorld(world);
        ASSERT_EQ(world.LightGrid[76][22].State, lightRed);
        ASSERT_NE(world.TrafficGrid[76][22], cellSignal);
        for (int k = 0; k < 4; ++k) {
            passed[k] = passed[k] || world.Vehicles[25 + k].Y < 22;
        }
    }
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(passed[k]) << "slot " << 25 + k;
    }
}

// The movement rules written out plainly, one coordinate at a time with every
// bounds test, as the reference the world's own step must equal.
namespace plain {

bool CellIs(const TWorld& world, std::int32_t x, std::int32_t y, std::int32_t code) {
    return IsInGrid(x, y) && world.TrafficGrid[x][y] == code;
}

void MoveTo(TWorld& world, TVehicle& v, std::int32_t x, std::int32_t y) {
    world.TrafficGrid[v.X][v.Y] = cellRoad;
    world.TrafficGrid[x][y] = cellVehicle;
    v.X = x;
    v.Y = y;
}

void Step(TWorld& world, TVehicle& v) {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    bool atEdge = false;
    TCell entry{v.X, v.Y};
    switch (v.Heading) {
    case hdNorth:
        dy = -1, atEdge = v.Y <= 0, entry.Y = GridHeight - 1;
        break;
    case hdSouth:
        dy = 1, atEdge = v.Y >= GridHeight - 1, entry.Y = 1;
        break;
    case hdEast:
        dx = 1, atEdge = v.X >= GridWidth - 1, entry.X = 1;
        break;
    case hdWest:
        dx = -1, atEdge = v.X <= 0, entry.X = GridWidth - 1;
        break;
    default:
        return;
    }
    if (atEdge) {
        world.TrafficGrid[v.X][v.Y] = cellRoad;
        v.X = entry.X;
        v.Y = entry.Y;
    }
    if (CellIs(world, v.X + dx, v.Y + dy, cellRoad)) {
        MoveTo(world, v, v.X + dx, v.Y + dy);
    }
    const std::int32_t sx = v.X + dx;
    const std::int32_t sy = v.Y + dy;
    if (CellIs(world, sx, sy, cellSignal) && world.LightGrid[sx][sy].State == lightGreen &&
        CellIs(world, sx + dx, sy + dy, cellRoad)) {
        MoveTo(world, v, sx + dx, sy + dy);
    }
}

// Every slot in index order, each on the live map, as a pass moves them.
void StepAll(TWorld& world) {
    for (TVehicle& v : world.Vehicles) {
        Step(world, v);
    }
}

} // namespace plain

// Worlds no scenario produces: any code in any cell (signals on the edges,
// codes the rules do not know), vehicles anywhere with any heading, several
// on one cell, lights of any value. Each pass of the world must equal the
// plain rules applied slot by slot.
struct OddWorld {
    const char* Name;
    std::uint32_t Seed;
    int RoadPercent; // the rest split between the other codes
    int EdgePercent; // vehicles put on the grid's outer two rings
};

using OddWorldMovementTest = WorldTestWithParam<OddWorld>;

TEST_P(OddWorldMovementTest, EqualsThePlainRules) {
    const OddWorld& row = GetParam();
    std::mt19937 random(row.Seed);
    auto percent = [&] { return static_cast<int>(random() % 100); };
    constexpr std::int32_t OtherCodes[] = {cellGrass, cellVehicle, cellSignal, 7, -1};
    constexpr std::int32_t Headings[] = {hdNorth, hdSouth, hdEast, hdWest, hdNorth, hdSouth,
                                         hdEast,  hdWest,  hdNone, 1,      2,       7};
    constexpr std::int32_t Lights[] = {lightGreen, lightRed, lightGreen, 5};
    for (int trial = 0; trial < 40; ++trial) {
        for (std::int32_t x = 0; x < GridWidth; ++x) {
            for (std::int32_t y = 0; y < GridHeight; ++y) {
                world.TrafficGrid[x][y] =
                    percent() < row.RoadPercent ? cellRoad : OtherCodes[random() % 5];
                world.LightGrid[x][y].State = Lights[random() % 4];
            }
        }
        for (TVehicle& v : world.Vehicles) {
            const bool edge = percent() < row.EdgePercent;
            auto along = [&](std::int32_t size) {
                const auto ring = static_cast<std::int32_t>(random() % 4);
                return edge ? (ring < 2 ? ring : size - 4 + ring)
                            : static_cast<std::int32_t>(random() % size);
            };
            v = {along(GridWidth), along(GridHeight), Headings[random() % 12]};
        }
        for (int pass = 0; pass < 25; ++pass) {
            const TWorld start = world;
            const TWorld plainly = Replayed(start, plain::StepAll);
            if (pass % 2 == 0) {
                StepAllVehicles(world);
            } else {
                // The pass that tells what each vehicle did: every moving
                // slot once, in order, and whether it stayed, as the plain
                // rules leave it.
                std::vector<std::pair<std::ptrdiff_t, bool>> told;
                StepAllVehicles(world, [&](const TVehicle& v, bool stayed) {
                    told.emplace_back(&v - world.Vehicles, stayed);
                });
                std::vector<std::pair<std::ptrdiff_t, bool>> expected;
                for (std::int32_t slot = 0; slot < MaxVehicles; ++slot) {
                    const TVehicle& before = plainly.Vehicles[slot];
                    if (IsMovingHeading(before.Heading)) {
                        const TVehicle& from = start.Vehicles[slot];
                        expected.emplace_back(slot, before.X == from.X && before.Y == from.Y);
                    }
                }
                ASSERT_EQ(told, expected) << "world " << trial << ", pass " << pass;
            }
            ASSERT_EQ(Differences(world, plainly), "") << "world " << trial << ", pass " << pass;
            if (pass % 5 == 4) {
                for (auto& column : world.LightGrid) {
                    for (LightCell& light : column) {
                        ToggleLight(light);
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Worlds, OddWorldMovementTest,
                         ::testing::Values(OddWorld{"MostlyRoad", 1, 85, 10},
                                           OddWorld{"HalfRoad", 2, 50, 10},
                                           OddWorld{"CrowdedEdges", 3, 70, 80},
                                           OddWorld{"SignalsEverywhere", 4, 30, 30}),
                         RowName);

} // namespace
