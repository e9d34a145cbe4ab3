// Signals: single lights, the world's signal clock and the crossroads buttons.
#include "WorldTestSupport.h"

namespace {

using namespace worldtest;
using namespace traffic;
using worldtest::PrintTo;

struct ToggleCase {
    std::int32_t Before;
    std::int32_t After;
};

void PrintTo(const ToggleCase& c, std::ostream* os) {
    *os << c.Before << " -> " << c.After;
}

class ToggleLightTest : public ::testing::TestWithParam<ToggleCase> {};

TEST_P(ToggleLightTest, FlipsRedAndGreenOnly) {
    LightCell light;
    light.State = GetParam().Before;
    ToggleLight(light);
    EXPECT_EQ(light.State, GetParam().After);
}

// The last three rows are neither red nor green and must come out unchanged, so a flip does not
// turn an odd value into a valid light.
INSTANTIATE_TEST_SUITE_P(Values, ToggleLightTest,
                         ::testing::Values(ToggleCase{lightRed, lightGreen},
                                           ToggleCase{lightGreen, lightRed}, ToggleCase{2, 2},
                                           ToggleCase{5, 5}, ToggleCase{-1, -1}));

// The tests' own model of a flip, written apart from ToggleLight so that the expected lights do
// not come from the code under test.
std::int32_t Toggled(std::int32_t state) {
    return state == lightRed ? lightGreen : state == lightGreen ? lightRed : state;
}

// Pauses the clock after some calls, does something else with the world, and
// goes on: only the number of clock calls decides when all lights flip.
struct ClockPause {
    const char* Name;
    int CallsBeforePause;
    void (*DuringPause)(TWorld&);
};

using SignalClockTest = WorldTestWithParam<ClockPause>;

TEST_P(SignalClockTest, FlipsEveryLightOnTheFortiethCall) {
    const ClockPause& p = GetParam();
    SetupWorld(world);
    ToggleIntersection(world, 50, 40);
    // Neither cell is a signal cell, so a Setup during the pause leaves both as set: one value
    // that a flip must keep, and one red light among green ones.
    world.LightGrid[10][10].State = 5;
    world.LightGrid[90][70].State = lightRed;

    TWorld before = world;
    for (int call = 1; call < 40; ++call) {
        SCOPED_TRACE(call);
        // With 25 the action runs just before call 26. The reference is copied again after it, so
        // the action's own changes are not taken for the clock's.
        if (call == p.CallsBeforePause + 1) {
            p.DuringPause(world);
            before = world;
        }
        AdvanceSignalClock(world);
        ASSERT_EQ(world.SignalTicks, call);
        // The counter is the one field these calls may change, so it is carried over and
        // everything else must stay equal until the fortieth call.
        before.SignalTicks = call;
        ASSERT_EQ(Differences(world, before), "");
    }

    AdvanceSignalClock(world);

    EXPECT_EQ(world.SignalTicks, 0);
    int flipped = 0;
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            const std::int32_t was = before.LightGrid[x][y].State;
            EXPECT_EQ(world.LightGrid[x][y].State, Toggled(was)) << "(" << x << "," << y << ")";
            flipped += world.LightGrid[x][y].State != was ? 1 : 0;
        }
    }
    // All 8000 lights flip except (10,10), whose 5 has no opposite.
    EXPECT_EQ(flipped, 7999);
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, SignalClockTest,
    ::testing::Values(ClockPause{"NoPause", 0, [](TWorld&) {}},
                      ClockPause{"SetupAfter25", 25, [](TWorld& world) { SetupWorld(world); }},
                      ClockPause{"ButtonAfter25", 25,
                                 [](TWorld& world) { ToggleIntersection(world, 25, 20); }},
                      ClockPause{"SetupAfter39", 39, [](TWorld& world) { SetupWorld(world); }}),
    RowName);

using SignalTest = WorldTest;

// A fresh world is all green, so the two rounds expect red and then green. After 39 calls the old
// colour must still show; in the second round this proves that the count began again at the first
// flip.
TEST_F(SignalTest, ClockFlipsAllLightsBeforeAnySetup) {
    for (std::int32_t expected : {lightRed, lightGreen}) {
        for (int call = 0; call < 39; ++call) {
            AdvanceSignalClock(world);
        }
        ASSERT_EQ(world.LightGrid[0][0].State, Toggled(expected));
        AdvanceSignalClock(world);
        int matching = 0;
        for (const auto& column : world.LightGrid) {
            for (const LightCell& light : column) {
                matching += light.State == expected ? 1 : 0;
            }
        }
        EXPECT_EQ(matching, 8000);
    }
}

using CrossroadsButtonTest = WorldTestWithParam<NamedCrossroads>;

TEST_P(CrossroadsButtonTest, FlipsExactlyItsFourSignals) {
    const NamedCrossroads& c = GetParam();
    SetupWorld(world);
    const TWorld before = world;

    ToggleIntersection(world, c.Centre.X, c.Centre.Y);

    const std::array<TCell, 4> own = SignalCellsOf(c.Centre);
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            const bool mine = std::find(own.begin(), own.end(), TCell{x, y}) != own.end();
            const std::int32_t was = before.LightGrid[x][y].State;
            EXPECT_EQ(world.LightGrid[x][y].State, mine ? Toggled(was) : was)
                << "(" << x << "," << y << ")";
        }
    }
    // Toggled returns odd values unchanged, so the loop above would accept a signal that was
    // neither red nor green; this one demands a real change.
    for (TCell s : own) {
        EXPECT_NE(LightAt(world, s), LightAt(before, s));
    }

    ToggleIntersection(world, c.Centre.X, c.Centre.Y);
    EXPECT_EQ(Differences(world, before), "");
}

// Whatever phase a button gives a crossroads against the others, the clock
// keeps, since it flips them all together.
TEST_P(CrossroadsButtonTest, HandFlippedPhaseSurvivesTheClock) {
    const NamedCrossroads& pressed = GetParam();
    SetupWorld(world);
    const auto northSouth = [this](const NamedCrossroads& c) {
        return LightAt(world, SignalCellsOf(c.Centre)[0]);
    };
    // Holds for each crossroads whether its north/south light matches the pressed one's. With C
    // pressed, NW starts in step with it and N does not; after the press it must be the other way
    // round.
    bool agreedBefore[9];
    for (int k = 0; k < 9; ++k) {
        agreedBefore[k] = northSouth(AllCrossroads[k]) == northSouth(pressed);
    }

    ToggleIntersection(world, pressed.Centre.X, pressed.Centre.Y);

    // Each round checks first and ticks afterwards: right after the press, then after each of four
    // flips 40 ticks apart.
    for (int flip = 0; flip < 5; ++flip) {
        SCOPED_TRACE(flip);
        for (int k = 0; k < 9; ++k) {
            const NamedCrossroads& other = AllCrossroads[k];
            // The pressed crossroads agrees with itself before and after, so the reversed check
            // would fail on it.
            if (other.Centre == pressed.Centre) {
                continue;
            }
            SCOPED_TRACE(other.Name);
            EXPECT_NE(northSouth(other) == northSouth(pressed), agreedBefore[k]);
        }
        Ticks(world, 40);
    }
}

INSTANTIATE_TEST_SUITE_P(AllNine, CrossroadsButtonTest, ::testing::ValuesIn(AllCrossroads),
                         RowName);

} // namespace
