#include "WorldState.h"

namespace traffic {

// Zero-initialised: every cell grass, every slot (0, 0, hdNone).
std::int32_t TrafficGrid[GridWidth][GridHeight];
// LightCell's constexpr constructor makes this constant-initialised: all
// green before any other code of the process runs.
LightCell LightGrid[GridWidth][GridHeight];
TVehicle Vehicles[MaxVehicles];

std::int32_t VehicleCount = FirstEntrySlot;
bool StopRequested = false;
std::int32_t SignalTicks = 0;
std::int32_t SignalInterval = DefaultSignalInterval;

} // namespace traffic
