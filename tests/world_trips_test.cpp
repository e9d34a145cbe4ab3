// Trips at open edges and their measures: a trip's delay (the passes in its
// entry queue and those on the map without a plain step), its waiting (the
// queue's passes and those it stood) and its stops, on a 1 by 1 grid where
// a lone vehicle's every pass is known; the trips under way; and saves that
// keep the measures and refuse ones no passes give.
#include "EnvStep.h"
#include "GridWorld.h"
#include "Scenario.h"
#include "ScenarioSetup.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "WorldBox.h"
#include "WorldPass.h"
#include "WorldSave.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace traffic;

// A 1 by 1 grid of open edges whose signal clock never flips in a test.
TScenario Open(std::int32_t tableSize = 50) {
    TScenario s;
    s.Rows = 1;
    s.Columns = 1;
    s.OpenEdges = true;
    s.StartVehicles = false;
    s.TableSize = tableSize;
    s.SignalInterval = 1'000'000; // the lights change only when a test flips them
    return s;
}

// Steps until a trip ends (at most 500 passes), running `before(pass)`
// ahead of each pass; the trips that ended, in order.
template <class Before>
std::vector<TFinishedTrip> RunUntilLeft(TGridWorld& world, std::size_t trips, Before before) {
    std::vector<TFinishedTrip> ended;
    for (std::int32_t pass = 0; pass < 500 && ended.size() < trips; ++pass) {
        before(pass);
        StepWorld(world);
        ended.insert(ended.end(), world.Finished.begin(), world.Finished.end());
    }
    return ended;
}

// The passes a lone eastbound vehicle takes across the grid through green.
std::int64_t FreeFlowPasses() {
    TGridWorld world(Open());
    SetupWorld(world);
    Arrive(world, 0);
    const auto ended = RunUntilLeft(world, 1, [](std::int32_t) {});
    return ended.at(0).Left - ended.at(0).Trip.Arrived;
}

TEST(TripMeasures, ALoneVehicleThroughGreenHasNoDelayWaitingOrStops) {
    TGridWorld world(Open());
    SetupWorld(world);
    ASSERT_TRUE(SignalShowsGreen(world, 0, 3)); // eastbound
    Arrive(world, 0);
    const auto ended = RunUntilLeft(world, 1, [](std::int32_t) {});
    ASSERT_EQ(ended.size(), 1u);
    const TTrip& trip = ended[0].Trip;
    EXPECT_EQ(TripDelay(trip), 0);
    EXPECT_EQ(TripWaiting(trip), 0);
    EXPECT_EQ(trip.Stops, 0);
    // Its travel time is its free-flow time: a pass a cell, the two cells
    // of the signal's hop taken in the pass of the step before it, and the
    // pass it leaves in.
    EXPECT_EQ(ended[0].Left - trip.Arrived, trip.Cells - 2 + 1);
}

struct RedCase {
    const char* Name;
    std::int32_t GreenAt; // the pass before which the eastbound signal turns green
};

class RedTest : public testing::TestWithParam<RedCase> {};

// The eastbound signal red from the start, green before pass GreenAt: the
// vehicle reaches the cell before the stop cell, stands there n passes, and
// then only hops (no plain step) in the pass after. Its delay is n + 1, the
// passes its trip took beyond the free-flow time; its waiting n; one stop.
TEST_P(RedTest, AWaitAtRedIsDelayWaitingAndOneStop) {
    TGridWorld world(Open());
    SetupWorld(world);
    ToggleCrossroads(world, 0); // east/west red, without a clearance
    ASSERT_FALSE(SignalShowsGreen(world, 0, 3));
    Arrive(world, 0);
    std::int32_t stood = 0;
    const auto ended = RunUntilLeft(world, 1, [&](std::int32_t pass) {
        if (pass == GetParam().GreenAt) {
            ToggleCrossroads(world, 0);
        }
        stood += world.Trips[0].Standing ? 1 : 0;
    });
    ASSERT_EQ(ended.size(), 1u);
    const TTrip& trip = ended[0].Trip;
    ASSERT_GT(stood, 0);
    EXPECT_EQ(trip.Stood, stood);
    EXPECT_EQ(TripWaiting(trip), stood);
    EXPECT_EQ(TripDelay(trip), stood + 1);
    EXPECT_EQ(trip.Stops, 1);
    EXPECT_EQ(ended[0].Left - trip.Arrived - TripDelay(trip), FreeFlowPasses());
}

INSTANTIATE_TEST_SUITE_P(Waits, RedTest, testing::Values(RedCase{"Short", 30}, RedCase{"Long", 70}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A 1 by 2 grid, both eastbound signals red: held at the first, released,
// held at the second, released. Each stand after moving is a stop, and each
// release a pass with only a hop.
TEST(TripMeasures, EachStandAfterMovingIsAStop) {
    TScenario s = Open();
    s.Columns = 2;
    TGridWorld world(s);
    SetupWorld(world);
    for (std::int32_t c = 0; c < 2; ++c) {
        if (SignalShowsGreen(world, c, 3)) {
            ToggleCrossroads(world, c); // its east/west pair red
        }
    }
    ASSERT_FALSE(SignalShowsGreen(world, 1, 3));
    Arrive(world, 0);
    std::int32_t stands = 0;
    bool wasStanding = false;
    const auto ended = RunUntilLeft(world, 1, [&](std::int32_t pass) {
        if (pass == 30) {
            ToggleCrossroads(world, 0);
        }
        if (pass == 90) {
            ToggleCrossroads(world, 1);
        }
        const bool standing = world.Trips[0].Standing;
        stands += standing && !wasStanding ? 1 : 0;
        wasStanding = standing;
    });
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(stands, 2);
    EXPECT_EQ(ended[0].Trip.Stops, 2);
    EXPECT_EQ(ended[0].Trip.Stood + 2, ended[0].Trip.Delayed); // a hop-only pass at each
}

// Two arrivals in one lane before the first pass: the second waits a pass in
// the queue (its entry cell taken), then follows freely. With a table of
// one slot, it waits until the first has left.
TEST(TripMeasures, AnEntryQueuesPassesAreDelayAndWaiting) {
    for (const std::int32_t table : {50, 1}) {
        TGridWorld world(Open(table));
        SetupWorld(world);
        Arrive(world, 0);
        Arrive(world, 0);
        const auto ended = RunUntilLeft(world, 2, [](std::int32_t) {});
        ASSERT_EQ(ended.size(), 2u) << table;
        const TTrip& second = ended[1].Trip;
        const std::int64_t queued = second.Entered - second.Arrived;
        EXPECT_EQ(queued, table == 1 ? ended[0].Left : 1) << table;
        EXPECT_EQ(TripDelay(second), queued) << table;
        EXPECT_EQ(TripWaiting(second), queued) << table;
        EXPECT_EQ(second.Stops, 0) << table;
        EXPECT_EQ(ended[1].Left - second.Arrived - TripDelay(second), FreeFlowPasses()) << table;
    }
}

// The trips under way add up the vehicles on the map and in the queues, and
// what each has so far; with those that ended, a vehicle's measures are
// whole at any pass.
TEST(TripMeasures, TripsUnderWayAndThoseEndedAddUpEveryPass) {
    TGridWorld world(Open(3));
    SetupWorld(world);
    ToggleCrossroads(world, 0);
    std::int64_t delay = 0, waiting = 0, stops = 0, arrivals = 0, ended = 0;
    for (std::int32_t pass = 0; pass < 400; ++pass) {
        if (pass % 7 == 0 && pass < 150) {
            arrivals += Arrive(world, pass % world.Scenario.EntryLaneCount()) ? 1 : 0;
        }
        if (pass % 25 == 0) {
            ToggleCrossroads(world, 0);
        }
        const TTripsUnderWay before = TripsUnderWay(world);
        StepWorld(world);
        std::int64_t endedDelay = 0, endedWaiting = 0;
        for (const TFinishedTrip& trip : world.Finished) {
            ++ended;
            endedDelay += TripDelay(trip.Trip);
            endedWaiting += TripWaiting(trip.Trip);
            stops += trip.Trip.Stops;
        }
        delay += endedDelay;
        waiting += endedWaiting;
        const TTripsUnderWay after = TripsUnderWay(world);
        EXPECT_EQ(after.Vehicles + ended, arrivals) << pass;
        // A pass adds at most one pass of delay to each vehicle.
        EXPECT_LE(after.Delay + endedDelay - before.Delay, before.Vehicles) << pass;
        EXPECT_GE(after.Delay + endedDelay, before.Delay) << pass;
        EXPECT_LE(after.Waiting, after.Delay) << pass;
        EXPECT_LE(after.Stops, after.Waiting) << pass;
    }
    const TTripsUnderWay last = TripsUnderWay(world);
    EXPECT_EQ(last.Vehicles, 0);
    EXPECT_GT(ended, 10);
    EXPECT_GT(delay, 0);
    EXPECT_GT(stops, 0);
    EXPECT_LE(waiting, delay);
    EXPECT_EQ(TripsUnderWay(TGridWorld(Classic())), TTripsUnderWay{});
}

// A world mid-trip (a vehicle standing at red after a stop, another in the
// queue) saves and loads whole; a save whose trip has measures no passes
// give (more stops than passes stood, delay past its passes on the map) is
// refused.
TEST(TripMeasures, SavesKeepTheMeasuresAndRefuseImpossibleOnes) {
    TGridWorld world(Open(1));
    SetupWorld(world);
    ToggleCrossroads(world, 0);
    Arrive(world, 0);
    Arrive(world, 0);
    for (int pass = 0; pass < 25; ++pass) {
        StepWorld(world);
    }
    ASSERT_TRUE(world.Trips[0].Standing);
    ASSERT_EQ(world.Trips[0].Stops, 1);
    const measures::QueueCounts queues;
    const boxes::SavedGrid loaded = boxes::LoadGridSave(boxes::GridSaveBytes(world, queues));
    EXPECT_EQ(loaded.World, world);
    EXPECT_EQ(TripsUnderWay(loaded.World), TripsUnderWay(world));

    const auto refused = [&](auto change) {
        TGridWorld changed = world;
        change(changed.Trips[0]);
        EXPECT_THROW(boxes::LoadGridSave(boxes::GridSaveBytes(changed, queues)), boxes::SaveError);
    };
    refused([](TTrip& trip) { trip.Stops = trip.Stood + 1; });
    refused([](TTrip& trip) { trip.Stood = trip.Delayed + 1; });
    refused([&](TTrip& trip) { trip.Delayed = static_cast<std::int32_t>(world.Passes) + 1; });
    refused([](TTrip& trip) { trip.Stops = -1; });
    refused([](TTrip& trip) {
        trip.Standing = true;
        trip.Stops = 0;
    });
}

// The environment's step counts the change in the total delay for the
// delay reward: a lone eastbound vehicle held at red, then released, each
// step of one pass. Where the edges wrap it is every pass it stood and the
// one it only hopped (never the pass it wraps in); at open edges, the
// trip's delay, which ends with the trip.
TEST(DelayReward, TheStepCountsEveryPassWithoutAPlainStep) {
    for (const bool open : {false, true}) {
        TScenario s = Open();
        s.OpenEdges = open;
        boxes::WorldBox box(s, false);
        box.Setup();
        if (SignalShowsGreen(box.Grid(), 0, 3)) {
            box.ToggleCrossroads(0); // east/west red
        }
        if (open) {
            box.Arrive(0);
        } else {
            box.AddAt(0); // eastbound
        }
        env::StepShape shape = env::StepShape::Of(s);
        shape.CountsDelay = true;
        std::vector<std::int32_t> arrivals(shape.Arrivals, 0);
        std::vector<std::int32_t> observation(shape.Observed());
        std::vector<std::int64_t> queued(shape.Approaches);
        std::int64_t delay = 0, stood = 0, tripDelay = 0;
        for (std::int32_t pass = 0; pass < 200; ++pass) {
            std::vector<std::uint8_t> flips(shape.Crossroads, pass == 40 ? 1 : 0);
            env::StepCounts counts;
            env::StepEnvironment(box, shape, {flips.data(), env::ActionMeaning::Flip},
                                 arrivals.data(), 1, observation.data(), queued.data(), counts,
                                 nullptr);
            delay += counts.DelayChange;
            stood += static_cast<std::int64_t>(counts.Waiting);
            tripDelay += static_cast<std::int64_t>(counts.TripDelay);
        }
        EXPECT_GT(stood, 10) << open;
        EXPECT_EQ(delay, stood + 1) << open;
        if (open) {
            EXPECT_EQ(tripDelay, delay); // it has left
            EXPECT_EQ(box.VehicleCount(), 0);
        }
    }
}

} // namespace
