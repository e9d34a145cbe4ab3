// Returns a world to the state of a fresh process: all grass, all lights
// green, an empty table, VehicleCount 50, the clock at 0, the lane generator
// at its start state. The application never calls it: its one world lives
// from the start of the process to its end.
#pragma once

#include "WorldState.h"

namespace traffic {

void ResetWorldToLoadState(TWorld& world);

} // namespace traffic
