// Setup: the one fixed scenario, written over the current world. It resets
// nothing it does not write: VehicleCount, the added vehicles, the signal
// clock and the lights off the signal cells all survive.
#pragma once

namespace traffic {

void SetupWorld();

// The three steps of SetupWorld, in the order it runs them; the vehicles and
// signals are written over the roads, and one signal over a start vehicle.
void LayRoads();
void PlaceStartVehicles();
void PlaceSignals();

} // namespace traffic
