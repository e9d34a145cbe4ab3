// Signals change in two ways: the clock flips every light of the world
// together every SignalInterval ticks, and a crossroads button flips the four
// signals of one crossroads. Both go through ToggleLight.
//
// The clock and the buttons are written once for every form a world is kept
// in and every scenario (GridWorld.h): each form says how its lights flip
// (FlipAllLights, ToggleLightAt). With a clearance (Scenario.h), a
// crossroads that flips shows red at every signal for that many passes.
#pragma once

#include "GridWorld.h"
#include "WorldState.h"

#include <algorithm>
#include <cstdint>

namespace traffic {

// Red becomes green and green red; any other value stays.
void ToggleLight(LightCell& light);

// Flips every light of the world, as the clock does.
void FlipAllLights(TWorld& world);

// Flips the light at (x, y).
inline void ToggleLightAt(TWorld& world, std::int32_t x, std::int32_t y) {
    ToggleLight(world.LightGrid[x][y]);
}

namespace clearing {

// A clearance of `passes` passes at every crossroads, or at one; nothing
// for the window's world, which has none.
inline void StartClearing(TWorld&) {}
inline void StartClearing(TWorld&, std::int32_t) {}
inline void StartClearing(TGridWorld& world) {
    if (world.Scenario.Clearance > 0) {
        std::fill(world.Clearing.begin(), world.Clearing.end(), world.Scenario.Clearance);
    }
}
inline void StartClearing(TGridWorld& world, std::int32_t crossroads) {
    if (world.Scenario.Clearance > 0) {
        world.Clearing[static_cast<std::size_t>(crossroads)] = world.Scenario.Clearance;
    }
}
// A pass of every clearance under way has gone.
inline void CountClearing(TWorld&) {}
inline void CountClearing(TGridWorld& world) {
    if (world.Scenario.Clearance > 0) {
        for (std::int32_t& left : world.Clearing) {
            left -= left > 0 ? 1 : 0;
        }
    }
}

} // namespace clearing

// One tick of the signal clock; called once per pass after the vehicles move.
template <class World>
inline void AdvanceSignalClock(World& world) {
    clearing::CountClearing(world);
    ++world.SignalTicks;
    if (world.SignalTicks >= world.SignalInterval) {
        // Every light flips, not only those under signal cells, so each
        // crossroads keeps its phase relative to the others.
        FlipAllLights(world);
        clearing::StartClearing(world);
        world.SignalTicks = 0;
    }
}
void AdvanceSignalClock(TWorld& world);

// Flips the four signals of crossroads c, centred at `centre`.
template <class World>
inline void ToggleCrossroadsAt(World& world, std::int32_t c, TCell centre) {
    for (std::int32_t k = 0; k < SignalsPerCrossroads; ++k) {
        const TCell cell = SignalCell(centre, k);
        ToggleLightAt(world, cell.X, cell.Y);
    }
    clearing::StartClearing(world, c);
}

// Flips the four signals of the crossroads centred at (cx, cy).
template <class World>
inline void ToggleIntersection(World& world, std::int32_t cx, std::int32_t cy) {
    const TScenario& s = ScenarioOf(world);
    ToggleCrossroadsAt(world, (cy / s.RowSpacing - 1) * s.Columns + cx / s.ColumnSpacing - 1,
                       {cx, cy});
}
void ToggleIntersection(TWorld& world, std::int32_t cx, std::int32_t cy);

// Flips crossroads c of the world's scenario (Scenario.h counts them).
template <class World>
inline void ToggleCrossroads(World& world, std::int32_t c) {
    ToggleCrossroadsAt(world, c, ScenarioOf(world).Centre(c));
}

// Whether signal `order` (SignalCell's) of crossroads c, centred at
// `centre`, shows green now: its light, unless a clearance holds the
// crossroads red.
template <class World>
inline bool SignalShowsGreenAt(const World& world, std::int32_t c, TCell centre,
                               std::int32_t order) {
    const TCell cell = SignalCell(centre, order);
    if constexpr (!std::is_same_v<World, TWorld>) {
        if (world.Clearing[static_cast<std::size_t>(c)] > 0) {
            return false;
        }
    }
    return LightIsGreen(world, cell.X, cell.Y);
}
template <class World>
inline bool SignalShowsGreen(const World& world, std::int32_t c, std::int32_t order) {
    return SignalShowsGreenAt(world, c, ScenarioOf(world).Centre(c), order);
}

} // namespace traffic
