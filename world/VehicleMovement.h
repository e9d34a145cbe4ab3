// Movement: once per tick every slot gets a wrap at the far edge, one plain
// step onto free road and a hop over the stop cell of a green signal, in that
// order. Occupancy is read from the world's TrafficGrid alone.
#pragma once

#include "VehicleSteps.h"
#include "WorldState.h"

namespace traffic {

// Steps all MaxVehicles slots in index order, each on the live grid, so a
// vehicle sees the moves of lower slots in the same pass.
void StepAllVehicles(TWorld& world);

// The same pass, telling stepped(vehicle, stayed) about every vehicle right
// after it stepped, in slot order: the slot (where it now stands) and
// whether its cell stayed the same (a wrap is a move). Slots without a
// moving heading are skipped. Nothing later in the pass moves a vehicle
// again, so what it is told holds at the end of the pass. For a world in
// any of its forms (VehicleSteps.h).
template <class World, class Stepped>
inline void StepAllVehicles(World& world, Stepped&& stepped) {
    for (TVehicle& vehicle : world.Vehicles) {
        movement::Step(world, vehicle, stepped);
    }
}

// Moves one vehicle by at most one wrap, one step and one hop. Slots without
// a moving heading are left alone.
void StepVehicle(TWorld& world, TVehicle& vehicle);

} // namespace traffic
