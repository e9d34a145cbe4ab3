// Returns the whole world to the state it has when the process loads: all
// grass, all lights green, an empty table, VehicleCount 50, the clock at 0,
// the lane generator at its start state.
//
// For tests and tools only, which need a fresh world many times in one
// process. The application never calls it: its world lives exactly once.
#pragma once

namespace traffic {

void ResetWorldToLoadState();

} // namespace traffic
