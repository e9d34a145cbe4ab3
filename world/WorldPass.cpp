#include "WorldPass.h"

#include "SignalControl.h"
#include "VehicleMovement.h"

namespace traffic {

void StepWorld() {
    StepAllVehicles();
    AdvanceSignalClock();
}

} // namespace traffic
