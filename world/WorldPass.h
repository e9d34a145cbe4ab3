// One pass of the world, the tick of the loop without its drawing: every
// slot is stepped in index order, then the signal clock advances. The window's
// loop, the headless driver and the tests all step the world through this.
//
// At open edges (Scenario.h) the pass begins with the arrivals at the head
// of the entry queues entering, where their cells and a slot are free, and
// what it finished is the trips of the vehicles that left in it (Finished,
// emptied at the start of the next).
#pragma once

#include "GridWorld.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "VehicleMovement.h"
#include "WorldState.h"

#include <type_traits>

namespace traffic {

void StepWorld(TWorld& world);
void StepWorld(TGridWorld& world);

// The same pass, telling stepped(vehicle, stayed) about every vehicle as it
// steps (StepAllVehicles, VehicleMovement.h), of a world in either form and
// any scenario.
template <class World, class Stepped>
inline void StepWorld(World& world, Stepped&& stepped) {
    if constexpr (std::is_same_v<World, TGridWorld>) {
        if (world.Scenario.OpenEdges) {
            world.Finished.clear();
            EnterQueued(world);
        }
    }
    StepAllVehicles(world, stepped);
    AdvanceSignalClock(world);
    if constexpr (std::is_same_v<World, TGridWorld>) {
        if (world.Scenario.OpenEdges) {
            ++world.Passes;
        }
    }
}

} // namespace traffic
