/*
 * Runs the classic step and pass for a TWorld with a callback that ignores its news, and clears
 * the slot of a vehicle leaving a TGridWorld.
 */
#include "VehicleMovement.h"

#include <algorithm>

namespace traffic {

namespace {

// What a pass that nobody asks about tells: nothing.
struct Untold {
    void operator()(const TVehicle&, bool) const {}
};

} // namespace

// The slot is worked out from the address, so vehicle must be an element of world.Vehicles.
void StepVehicle(TWorld& world, TVehicle& vehicle) {
    Untold untold;
    movement::Step<movement::ClassicRules>(world, GridOf(world), vehicle,
                                           static_cast<std::int32_t>(&vehicle - world.Vehicles),
                                           untold);
}

void StepAllVehicles(TWorld& world) {
    StepAllVehicles(world, Untold{});
}

namespace movement {

void Leave(TGridWorld& world, std::int32_t slot, std::int32_t heading) {
    const auto at = static_cast<std::size_t>(slot);
    world.Finished.push_back({world.Trips[at], world.Passes + 1, heading});
    world.Trips[at] = {};
    world.Vehicles[at] = {};
    if (!world.TurnsLeft.empty()) {
        world.TurnsLeft[at] = 0;
    }
    world.Free[at] = 1;
    // Lets EnterQueued find this slot again: with LowestFree at 5, freeing slot 2 makes it 2.
    world.LowestFree = std::min(world.LowestFree, slot);
    --world.VehicleCount;
}

} // namespace movement

} // namespace traffic
