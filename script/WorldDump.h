// The world as the dump command prints it: a header line, the map and the
// lights a row of digits per grid row, each vehicle in a slot, and "end".
// The driver, the Python package and the web page all print it with this.
#pragma once

#include "WorldState.h"

#include <cstdint>
#include <string>

namespace traffic::script {

// "state tick=PASSES signal_ticks=.. vehicle_count=..", "grid" and its 80
// rows, "lights" and its rows, "vehicles" and a "slot x y heading" line for
// every slot with a heading, then "end"; every line ends in '\n'. A code
// that is not one digit shows as '?'.
std::string WorldDump(const TWorld& world, std::uint64_t passes);

} // namespace traffic::script
