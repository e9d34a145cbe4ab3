// Setup: the one fixed scenario, written over the world it is given. It resets
// nothing it does not write: VehicleCount, the added vehicles, the signal
// clock and the lights off the signal cells all survive.
#pragma once

#include "WorldState.h"

namespace traffic {

// Lays the roads, places the 45 start vehicles, then the 36 signals.
void SetupWorld(TWorld& world);

} // namespace traffic
