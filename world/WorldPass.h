// One pass of the world, the tick of the loop without its drawing: every
// slot is stepped in index order, then the signal clock advances. The window's
// loop, the headless driver and the tests all step the world through this.
#pragma once

#include "SignalControl.h"
#include "VehicleMovement.h"
#include "WorldState.h"

namespace traffic {

void StepWorld(TWorld& world);

// The same pass, telling stepped(vehicle, stayed) about every vehicle as it
// steps (StepAllVehicles, VehicleMovement.h), of a world in any of its forms.
template <class World, class Stepped>
inline void StepWorld(World& world, Stepped&& stepped) {
    StepAllVehicles(world, stepped);
    AdvanceSignalClock(world);
}

} // namespace traffic
