#include "WorldReset.h"

#include "VehicleEntry.h"
#include "WorldState.h"

namespace traffic {

void ResetWorldToLoadState() {
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            TrafficGrid[x][y] = cellGrass;
            LightGrid[x][y] = LightCell();
        }
    }
    for (TVehicle& vehicle : Vehicles) {
        vehicle = TVehicle{0, 0, hdNone};
    }
    VehicleCount = FirstEntrySlot;
    StopRequested = false;
    SignalTicks = 0;
    SignalInterval = DefaultSignalInterval;
    LaneRandomState = LaneRandomSeed;
}

} // namespace traffic
