// Signals change in two ways: the clock flips every light of the world
// together every SignalInterval ticks, and a crossroads button flips the four
// signals of one crossroads. Both go through ToggleLight.
#pragma once

#include "WorldState.h"

namespace traffic {

// Red becomes green and green red; any other value stays.
void ToggleLight(LightCell& light);

// One tick of the signal clock; called once per pass after the vehicles move.
void AdvanceSignalClock(TWorld& world);

// Flips the four signals of the crossroads centred at (cx, cy).
void ToggleIntersection(TWorld& world, std::int32_t cx, std::int32_t cy);

} // namespace traffic
