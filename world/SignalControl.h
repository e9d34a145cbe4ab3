// Signals change in two ways: the clock flips every light of the world
// together every SignalInterval ticks, and a crossroads button flips the four
// signals of one crossroads. Both go through ToggleLight.
//
// The clock and the buttons are written once for every form a world is kept
// in (VehicleSteps.h): each form says how its lights flip (FlipAllLights,
// ToggleLightAt).
#pragma once

#include "WorldState.h"

namespace traffic {

// Red becomes green and green red; any other value stays.
void ToggleLight(LightCell& light);

// Flips every light of the world, as the clock does.
void FlipAllLights(TWorld& world);

// Flips the light at (x, y).
inline void ToggleLightAt(TWorld& world, std::int32_t x, std::int32_t y) {
    ToggleLight(world.LightGrid[x][y]);
}

// One tick of the signal clock; called once per pass after the vehicles move.
template <class World>
inline void AdvanceSignalClock(World& world) {
    ++world.SignalTicks;
    if (world.SignalTicks >= world.SignalInterval) {
        // Every light flips, not only the 36 under signal cells, so each
        // crossroads keeps its phase relative to the others.
        FlipAllLights(world);
        world.SignalTicks = 0;
    }
}
void AdvanceSignalClock(TWorld& world);

// Flips the four signals of the crossroads centred at (cx, cy).
template <class World>
inline void ToggleIntersection(World& world, std::int32_t cx, std::int32_t cy) {
    for (std::int32_t k = 0; k < SignalsPerCrossroads; ++k) {
        const TCell cell = SignalCell({cx, cy}, k);
        ToggleLightAt(world, cell.X, cell.Y);
    }
}
void ToggleIntersection(TWorld& world, std::int32_t cx, std::int32_t cy);

} // namespace traffic
