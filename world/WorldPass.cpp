/*
 * Moves the vehicles under the current lights before the clock may flip them.
 */
#include "WorldPass.h"

#include "SignalControl.h"
#include "VehicleMovement.h"

namespace traffic {

void StepWorld(TWorld& world) {
    StepAllVehicles(world);
    AdvanceSignalClock(world);
}

} // namespace traffic
