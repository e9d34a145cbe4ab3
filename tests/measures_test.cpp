// The measures on small worlds whose every figure is known by hand, and on a
// long random run, where the measures must agree with each other.
#include "Measures.h"
#include "WorldTestSupport.h"

#include <limits>
#include <numeric>
#include <random>
#include <string>

namespace {

using namespace worldtest;
using namespace traffic;
using namespace traffic::measures;

constexpr std::size_t NW = 0, N = 1, C = 4;
// Signals in a crossroads' four: southbound, northbound, westbound, eastbound.
constexpr std::size_t South = 0, North = 1, West = 2, East = 3;

constexpr std::size_t ApproachIndex(std::size_t crossroads, std::size_t signal) {
    return crossroads * SignalsPerCrossroads + signal;
}

// Hand-placed vehicles stand in slots from 50 on, as entry would have
// handed them out; the measures look at the slots entry has handed out.
void HandOutEverySlot(TWorld& world) {
    world.VehicleCount = MaxVehicles;
}

// The scenario's roads and signals without vehicles, and an observer of them.
class MeasuresTest : public WorldTest {
protected:
    void SetUp() override {
        SetupWithoutVehicles(world);
        HandOutEverySlot(world);
    }

    void Pass() {
        Observe.BeforePass();
        StepWorld(world);
        Observe.AfterPass();
    }

    Observer Observe{world};
};

// Three vehicles wait in front of C's red eastbound signal; a fourth waits
// on W's square behind an obstacle, which is not C's approach.
TEST_F(MeasuresTest, QueueOfThreeInFrontOfARedSignal) {
    LightAt(world, SignalCell(Crossroads[C].Centre, East)) = lightRed;
    PlaceVehicle(world, 50, 47, 41, hdEast);
    PlaceVehicle(world, 51, 46, 41, hdEast);
    PlaceVehicle(world, 52, 45, 41, hdEast);
    PlaceVehicle(world, 53, 26, 41, hdEast);
    CellAt(world, {27, 41}) = cellVehicle; // a mark without a slot blocks as well
    Pass();
    const PassFigures& pass = Observe.LastPass();
    EXPECT_EQ(pass.Vehicles, 4);
    EXPECT_EQ(pass.Moving, 0);
    EXPECT_EQ(pass.Waiting, 4);
    EXPECT_EQ(pass.Queues[ApproachIndex(C, East)], 3);
    EXPECT_EQ(pass.Queued, 3);
    EXPECT_EQ(pass.Crossings, 0);
    EXPECT_EQ(pass.MaxWait, 1u);
    EXPECT_EQ(pass.MeanWaitThousandths(), 1000u);

    Pass();
    EXPECT_EQ(Observe.LastPass().MaxWait, 2u);
    EXPECT_EQ(Observe.LastPass().WaitSum, 8u);
    EXPECT_EQ(Observe.Congestion()[47][41], 2u);
    EXPECT_EQ(Observe.Congestion()[26][41], 2u);
    EXPECT_EQ(Observe.Totals().Queues[ApproachIndex(C, East)], 6u);
}

// Each approach ends just before its signal cell and begins just past the
// previous crossroads' square, or at the map's edge.
TEST_F(MeasuresTest, ApproachesEndAtTheSquareAndTheSignal) {
    struct Case {
        const char* Name;
        TCell Cell;
        std::int32_t Heading;
        std::int32_t Approach;
    };
    const Case cases[] = {
        {"EastIntoCFirstCell", {27, 41}, hdEast, std::int32_t(ApproachIndex(C, East))},
        {"EastIntoCLastCell", {47, 41}, hdEast, std::int32_t(ApproachIndex(C, East))},
        {"OnWsSquare", {26, 41}, hdEast, -1},
        {"OnCsEastSignal", {48, 41}, hdEast, -1},
        {"EastIntoWFromTheEdge", {0, 41}, hdEast, std::int32_t(ApproachIndex(3, East))},
        {"WrongHeadingOnTheLane", {30, 41}, hdWest, -1},
        {"WestIntoCFirstCell", {53, 39}, hdWest, std::int32_t(ApproachIndex(C, West))},
        {"WestIntoCLastCell", {73, 39}, hdWest, std::int32_t(ApproachIndex(C, West))},
        {"SouthIntoNWFromTheEdge", {24, 0}, hdSouth, std::int32_t(ApproachIndex(NW, South))},
        {"SouthIntoNWLastCell", {24, 17}, hdSouth, std::int32_t(ApproachIndex(NW, South))},
        {"NorthIntoNFromBelow", {51, 38}, hdNorth, std::int32_t(ApproachIndex(N, North))},
        {"NorthIntoNFirstCell", {51, 23}, hdNorth, std::int32_t(ApproachIndex(N, North))},
        {"MiddleLaneIsNone", {50, 30}, hdNorth, -1},
        {"Grass", {10, 10}, hdEast, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ApproachAt(c.Cell.X, c.Cell.Y, c.Heading), c.Approach);
    }
}

// A hop is a crossing of the crossroads whose signal it went over; a step,
// a wrap or a step after a wrap is not.
TEST_F(MeasuresTest, CrossingsCountHopsAtTheirCrossroads) {
    struct Case {
        const char* Name;
        TCell Start;
        std::int32_t Heading;
        TCell End;
        std::int32_t Crossroads; // -1: no crossing
    };
    const Case cases[] = {
        {"HopOverCsEastSignal", {47, 41}, hdEast, {49, 41}, std::int32_t(C)},
        {"StepThenHopOverCsEastSignal", {46, 41}, hdEast, {49, 41}, std::int32_t(C)},
        {"HopOverNsNorthSignal", {51, 23}, hdNorth, {51, 21}, std::int32_t(N)},
        {"HopOverNWsSouthSignal", {24, 16}, hdSouth, {24, 19}, std::int32_t(NW)},
        {"PlainStep", {30, 41}, hdEast, {31, 41}, -1},
        {"WrapAndStep", {99, 41}, hdEast, {2, 41}, -1},
        {"WrapAtTheTop", {51, 0}, hdNorth, {51, 78}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetWorldToLoadState(world);
        SetupWithoutVehicles(world);
        HandOutEverySlot(world);
        for (const TCell signal : SignalCells) {
            LightAt(world, signal) = lightGreen;
        }
        PlaceVehicle(world, 50, c.Start.X, c.Start.Y, c.Heading);
        Observer observe(world);
        observe.BeforePass();
        StepWorld(world);
        observe.AfterPass();
        ASSERT_EQ(SlotOf(world, 50), (Slot{c.End.X, c.End.Y, c.Heading}));
        const PassFigures& pass = observe.LastPass();
        EXPECT_EQ(pass.Moving, 1);
        EXPECT_EQ(pass.Crossings, c.Crossroads >= 0 ? 1 : 0);
        for (std::size_t k = 0; k < CrossroadsCount; ++k) {
            EXPECT_EQ(pass.CrossingsAt[k], std::int32_t(k) == c.Crossroads ? 1 : 0) << k;
        }
    }
}

// A wrap onto a blocked entry cell: the vehicle moved (its cell changed), it
// crossed nothing, and it does not wait.
TEST_F(MeasuresTest, WrapOntoABlockedLaneIsAMoveNotACrossing) {
    PlaceVehicle(world, 50, 99, 41, hdEast);
    PlaceVehicle(world, 51, 2, 41, hdEast);
    PlaceVehicle(world, 52, 3, 41, hdEast);
    LightAt(world, SignalCell(Crossroads[3].Centre, East)) = lightRed;
    for (std::int32_t x = 4; x <= 22; ++x) {
        PlaceVehicle(world, 53 + x, x, 41, hdEast); // a full lane up to W's red signal
    }
    Pass();
    EXPECT_EQ(SlotOf(world, 50), (Slot{1, 41, hdEast}));
    EXPECT_EQ(Observe.LastPass().Moving, 1);
    EXPECT_EQ(Observe.LastPass().Crossings, 0);
    EXPECT_EQ(Observe.WaitOf(50), 0u);
    EXPECT_EQ(Observe.WaitOf(51), 1u);
}

// Setup and entry write slots, and their waiting times start again; a slot
// Setup leaves alone keeps counting.
TEST_F(MeasuresTest, SetupAndEntryRestartWaitingTimes) {
    ResetWorldToLoadState(world);
    SetupWorld(world);
    Observer observe(world);
    const auto pass = [this, &observe] {
        observe.BeforePass();
        StepWorld(world);
        observe.AfterPass();
    };
    AddNorthbound(world);
    // The added vehicle is blocked where it entered, and waits from the
    // first pass on.
    const TVehicle added = world.Vehicles[FirstEntrySlot];
    CellAt(world, {added.X, added.Y - 1}) = cellGrass;
    for (int i = 0; i < 30; ++i) {
        pass();
    }
    const std::uint64_t addedWait = observe.WaitOf(FirstEntrySlot);
    EXPECT_EQ(addedWait, 30u);
    std::uint64_t longest = 0;
    for (std::int32_t slot = 0; slot < StartVehicleCount; ++slot) {
        longest = std::max(longest, observe.WaitOf(slot));
    }
    ASSERT_GT(longest, 0u);

    SetupWorld(world);
    observe.SetupDone();
    for (std::int32_t slot = 0; slot < StartVehicleCount; ++slot) {
        EXPECT_EQ(observe.WaitOf(slot), 0u) << slot;
    }
    EXPECT_EQ(observe.WaitOf(FirstEntrySlot), addedWait);

    AddEastbound(world);
    ASSERT_EQ(world.VehicleCount, FirstEntrySlot + 2);
    pass();
    EXPECT_LE(observe.WaitOf(FirstEntrySlot + 1), 1u);
    EXPECT_LE(observe.LastPass().MaxWait, std::max<std::uint64_t>(addedWait + 1, 1));
}

// Two waiting vehicles on one cell (as a repeated Setup can leave them) count
// two on the congestion map.
TEST_F(MeasuresTest, TwoWaitingVehiclesOnOneCellCountTwo) {
    LightAt(world, SignalCell(Crossroads[C].Centre, East)) = lightRed;
    PlaceVehicle(world, 3, 47, 41, hdEast);
    PlaceVehicle(world, 60, 47, 41, hdEast);
    Pass();
    EXPECT_EQ(Observe.LastPass().Waiting, 2);
    EXPECT_EQ(Observe.LastPass().Queues[ApproachIndex(C, East)], 2);
    EXPECT_EQ(Observe.Congestion()[47][41], 2u);
}

TEST(PassFigures, MeanWaitRoundsHalfUpInThousandths) {
    struct Case {
        std::int32_t Vehicles;
        std::uint64_t WaitSum;
        std::uint64_t Thousandths;
    };
    // The last two: 200 vehicles that each waited 10^12 passes, and a sum
    // one below 200 times 10^14, whose product with 2000 passes 2^64.
    for (const Case c :
         {Case{0, 0, 0}, Case{3, 1, 333}, Case{3, 2, 667}, Case{2000, 1, 1}, Case{2000, 3, 2},
          Case{1, 123456789, 123456789000}, Case{200, 200'000'000'000'000, 1'000'000'000'000'000},
          Case{200, 19'999'999'999'999'999, 99'999'999'999'999'995}}) {
        PassFigures figures;
        figures.Vehicles = c.Vehicles;
        figures.WaitSum = c.WaitSum;
        EXPECT_EQ(figures.MeanWaitThousandths(), c.Thousandths) << c.Vehicles << " " << c.WaitSum;
    }
}

// A wide sum in decimal digits, for comparing and printing.
std::string Decimal(WideSum value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

constexpr WideSum TwoTo64 = WideSum{1} << 64;
constexpr std::uint64_t Largest = std::numeric_limits<std::uint64_t>::max();

// The sums at the edges of their types, seeded rather than run: the last
// pass of 10^12 passes of gridlock, where every one of 200 vehicles has
// waited since the first; and sums one step from 2^64.
TEST(RunTotals, SumsNearTheirLimitsAddUpExactly) {
    constexpr std::uint64_t P = 1'000'000'000'000;
    struct Case {
        const char* Name;
        RunTotals Before;
        PassFigures Pass;
        std::uint64_t Passes, Vehicles, Moving, Crossings, CrossingsAtFirst, QueueAtLast;
        const char* WaitSum;
        std::uint64_t MaxWait;
    };
    const auto totals = [](std::uint64_t passes, std::uint64_t vehicles, std::uint64_t moving,
                           std::uint64_t crossings, WideSum waitSum, std::uint64_t maxWait) {
        RunTotals t;
        t.Passes = passes;
        t.Vehicles = vehicles;
        t.Moving = moving;
        t.Crossings = crossings;
        t.CrossingsAt.front() = crossings;
        t.Queues.back() = vehicles - moving;
        t.WaitSum = waitSum;
        t.MaxWait = maxWait;
        return t;
    };
    const auto pass = [](std::int32_t vehicles, std::int32_t moving, std::int32_t crossings,
                         std::uint64_t waitSum, std::uint64_t maxWait) {
        PassFigures f;
        f.Vehicles = vehicles;
        f.Moving = moving;
        f.Waiting = vehicles - moving;
        f.Crossings = crossings;
        f.CrossingsAt.front() = crossings;
        f.Queues.back() = vehicles - moving;
        f.WaitSum = waitSum;
        f.MaxWait = maxWait;
        return f;
    };
    const Case cases[] = {
        {"GridlockOf10^12Passes",
         totals(P - 1, 200 * (P - 1), 0, 0, WideSum{100} * (P - 1) * P, P - 1),
         pass(200, 0, 0, 200 * P, P), P, 200 * P, 0, 0, 0, 200 * P, "100000000000100000000000000",
         P},
        {"WaitSumCrosses2^64", totals(7, 7, 0, 0, TwoTo64 - 1, 3), pass(1, 0, 0, 1, 1), 8, 8, 0, 0,
         0, 8, "18446744073709551616", 3},
        {"WaitSumFarPast2^64", totals(9, 9, 0, 0, TwoTo64 * 5'000'000 + 7, 9),
         pass(200, 0, 0, 200 * P, P), 10, 209, 0, 0, 0, 209, "92233720368747758080000007", P},
        {"SumsOf64BitsUpTo2^64Less1",
         totals(Largest - 1, Largest - 200, Largest - 200, Largest - 10, 0, 5),
         pass(200, 200, 10, 0, 0), Largest, Largest, Largest, Largest, Largest, 0, "0", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RunTotals sums = c.Before;
        AddPass(sums, c.Pass);
        EXPECT_EQ(sums.Passes, c.Passes);
        EXPECT_EQ(sums.Vehicles, c.Vehicles);
        EXPECT_EQ(sums.Moving, c.Moving);
        EXPECT_EQ(sums.Crossings, c.Crossings);
        EXPECT_EQ(sums.CrossingsAt.front(), c.CrossingsAtFirst);
        EXPECT_EQ(sums.Queues.back(), c.QueueAtLast);
        EXPECT_EQ(Decimal(sums.WaitSum), c.WaitSum);
        EXPECT_EQ(sums.MaxWait, c.MaxWait);
    }
}

// The means of wide sums: exact and rounded half up in whole numbers, the
// whole quotient first as a double.
TEST(RunTotals, MeansOfWideSums) {
    struct Case {
        const char* Name;
        WideSum Sum;
        std::uint64_t Count;
        std::uint32_t Scale;
        std::uint64_t Scaled;
        double Mean;
    };
    const WideSum gridlock = WideSum{100'000'000'000'000} * 1'000'000'000'001; // see above
    const Case cases[] = {
        {"NoCount", 5, 0, 1000, 0, 0.0},
        {"NoScale", 5, 1, 0, 0, 5.0},
        {"GridlockMeanWait", gridlock, 200'000'000'000'000, 1000, 500'000'000'000'500,
         500'000'000'000.5},
        {"Past2^64", TwoTo64 + 1, 2000, 1000, 9'223'372'036'854'775'809u, 9223372036854775.8085},
        {"HalfUpPast2^64", (TwoTo64 + 1) * 1000, 2'000'000, 1000, 9'223'372'036'854'775'809u,
         9223372036854775.8085},
        {"BelowHalfPast2^64", (TwoTo64 + 1) * 1000 - 1, 2'000'000, 1000, 9'223'372'036'854'775'808u,
         9223372036854775.8085},
        // Crossings per thousand passes after 10^13: the remainder times
        // 2 * 10^6 passes 2^64.
        {"PerMillionOfManyPasses", 1'999'999'999'999'999, 10'000'000'000'000, 1'000'000,
         200'000'000, 199.9999999999999},
        {"PerMillionHalfUp", 10'000'005'000'000, 10'000'000'000'000, 1'000'000, 1'000'001,
         1.0000005},
        {"TooLargeSaturates", TwoTo64, 3, 1000, Largest, 6148914691236517205.333},
        {"LargestSum", ~WideSum{0}, 1, 1, Largest, 3.402823669209385e38},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ScaledMean(c.Sum, c.Count, c.Scale), c.Scaled);
        EXPECT_DOUBLE_EQ(Mean(c.Sum, c.Count), c.Mean);
    }
}

// A long run with Setups, entries and flips: the measures hold together in
// every pass, and their sums add up to the totals. A twin of the world,
// given the same commands and stepped by StepCountingQueues, stays equal to
// it and counts the observer's waiting vehicles and queues.
TEST(MeasuresOverALongRun, AgreeWithEachOther) {
    TWorld world;
    TWorld twin;
    std::mt19937 random(20261215);
    Observer observe(world);
    std::uint64_t waitingSum = 0;
    std::uint64_t crossingSum = 0;
    for (int step = 0; step < 20000; ++step) {
        const std::uint32_t roll = random() % 100;
        if (roll < 1) {
            SetupWorld(world);
            SetupWorld(twin);
            observe.SetupDone();
        } else if (roll < 6) {
            void (*const adds[])(TWorld&) = {AddEastbound, AddWestbound, AddNorthbound,
                                             AddSouthbound};
            const auto add = adds[random() % 4];
            add(world);
            add(twin);
        } else if (roll < 9) {
            const TCell centre = Crossroads[random() % CrossroadsCount].Centre;
            ToggleIntersection(world, centre.X, centre.Y);
            ToggleIntersection(twin, centre.X, centre.Y);
        }
        observe.BeforePass();
        StepWorld(world);
        observe.AfterPass();
        const PassFigures& pass = observe.LastPass();
        const PassQueues counted = StepCountingQueues(twin);
        ASSERT_TRUE(twin == world) << step;
        ASSERT_EQ(counted.Waiting, pass.Waiting) << step;
        ASSERT_EQ(counted.Queues, pass.Queues) << step;
        ASSERT_LE(pass.Crossings, pass.Moving) << step;
        ASSERT_EQ(std::accumulate(pass.CrossingsAt.begin(), pass.CrossingsAt.end(), 0),
                  pass.Crossings)
            << step;
        ASSERT_LE(pass.Queued, pass.Waiting) << step;
        ASSERT_EQ(std::accumulate(pass.Queues.begin(), pass.Queues.end(), 0), pass.Queued) << step;
        ASSERT_LE(pass.MeanWaitThousandths(), pass.MaxWait * 1000) << step;
        waitingSum += static_cast<std::uint64_t>(pass.Waiting);
        crossingSum += static_cast<std::uint64_t>(pass.Crossings);
    }
    std::uint64_t congestion = 0;
    for (const auto& column : observe.Congestion()) {
        congestion = std::accumulate(column.begin(), column.end(), congestion);
    }
    EXPECT_EQ(congestion, waitingSum);
    EXPECT_EQ(observe.Totals().Passes, 20000u);
    EXPECT_EQ(observe.Totals().Crossings, crossingSum);
    EXPECT_EQ(observe.Totals().Vehicles - observe.Totals().Moving, waitingSum);
    EXPECT_GT(crossingSum, 0u);
    EXPECT_GT(observe.Totals().MaxWait, 0u);
}

} // namespace
