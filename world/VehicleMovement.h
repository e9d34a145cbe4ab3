// Movement: once per tick every slot gets a wrap at the far edge (or, at an
// open edge, leaves), one plain step onto free road and a hop over the stop
// cell of a green signal, in that order. Occupancy is read from the world's
// map alone.
#pragma once

#include "GridWorld.h"
#include "VehicleSteps.h"
#include "WorldState.h"

#include <cstdint>
#include <type_traits>

namespace traffic {

// Steps all MaxVehicles slots in index order, each on the live grid, so a
// vehicle sees the moves of lower slots in the same pass.
void StepAllVehicles(TWorld& world);

namespace movement {

template <class R, class World, class Grid, class Told>
inline void StepAllOn(World& world, const Grid& grid, Told& told) {
    // Taken once: a write to a cell could otherwise be a write to them.
    TVehicle* const vehicles = VehiclesOf(world);
    const std::int32_t count = SlotsToStepOf(world);
    for (std::int32_t slot = 0; slot < count; ++slot) {
        Step<R>(world, grid, vehicles[slot], slot, told);
    }
}

// A world of the window's size steps on a grid of constant rows and
// columns, as a TWorld does; any other on one that reads them.
template <class R, class Told>
inline void StepAllWith(TGridWorld& world, Told& told) {
    if (world.Width == GridWidth && world.Height == GridHeight) {
        StepAllOn<R>(world, GridOf<GridWidth, GridHeight>(world), told);
    } else {
        StepAllOn<R>(world, GridOf(world), told);
    }
}
template <class R, class Told>
inline void StepAllWith(TWorld& world, Told& told) {
    StepAllOn<R>(world, GridOf(world), told);
}

template <bool Open, bool Turns, class World, class Told>
inline void StepAllClearing(World& world, Told& told) {
    if (ScenarioOf(world).Clearance > 0) {
        StepAllWith<Rules<Open, Turns, true>>(world, told);
    } else {
        StepAllWith<Rules<Open, Turns, false>>(world, told);
    }
}

template <bool Open, class World, class Told>
inline void StepAllTurning(World& world, Told& told) {
    if (ScenarioOf(world).Turns()) {
        StepAllClearing<Open, true>(world, told);
    } else {
        StepAllClearing<Open, false>(world, told);
    }
}

} // namespace movement

// The same pass, telling told(vehicle, stayed) about every vehicle right
// after it stepped, in slot order: the slot (where it now stands) and
// whether its cell stayed the same (a wrap is a move). Slots without a
// moving heading are skipped, and so is a vehicle that left. Nothing later
// in the pass moves a vehicle again, so what it is told holds at the end of
// the pass. For a world in either form, of any scenario (VehicleSteps.h):
// the scenario's rules are taken once, for the whole pass.
template <class World, class Told>
inline void StepAllVehicles(World& world, Told&& told) {
    if constexpr (std::is_same_v<World, TWorld>) {
        movement::StepAllWith<movement::ClassicRules>(world, told);
    } else if (ScenarioOf(world).OpenEdges) {
        movement::StepAllTurning<true>(world, told);
    } else {
        movement::StepAllTurning<false>(world, told);
    }
}

// Moves one vehicle by at most one wrap, one step and one hop. Slots without
// a moving heading are left alone.
void StepVehicle(TWorld& world, TVehicle& vehicle);

} // namespace traffic
