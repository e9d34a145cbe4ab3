// Movement: once per tick every slot gets a wrap at the far edge, one plain
// step onto free road and a hop over the stop cell of a green signal, in that
// order. Occupancy is read from the world's TrafficGrid alone.
#pragma once

#include "WorldState.h"

namespace traffic {

// Steps all MaxVehicles slots in index order, each on the live grid, so a
// vehicle sees the moves of lower slots in the same pass.
void StepAllVehicles(TWorld& world);

// Moves one vehicle by at most one wrap, one step and one hop. Slots without
// a moving heading are left alone.
void StepVehicle(TWorld& world, TVehicle& vehicle);

} // namespace traffic
