#include "VehicleMovement.h"

namespace traffic {

namespace {

// What a pass that nobody asks about tells: nothing.
struct Untold {
    void operator()(const TVehicle&, bool) const {}
};

} // namespace

void StepVehicle(TWorld& world, TVehicle& vehicle) {
    Untold untold;
    movement::Step(world, vehicle, untold);
}

void StepAllVehicles(TWorld& world) {
    StepAllVehicles(world, Untold{});
}

} // namespace traffic
