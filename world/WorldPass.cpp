/*
 * Steps a world by one pass with nobody told; the grid form goes through the header's template.
 */
#include "WorldPass.h"

namespace traffic {

namespace {

struct Untold {
    void operator()(const TVehicle&, bool) const {}
};

} // namespace

void StepWorld(TWorld& world) {
    StepAllVehicles(world);
    AdvanceSignalClock(world);
}

void StepWorld(TGridWorld& world) {
    StepWorld(world, Untold{});
}

} // namespace traffic
