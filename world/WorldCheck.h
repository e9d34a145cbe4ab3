// What holds of every world the rules can lead to, read off one state: the
// map's codes and where they may stand, the lights, the counters, the vehicle
// table and every vehicle's place on a lane of its heading. A world that
// breaks none of these steps within the bounds of every array and number the
// rules use. The rules never need this; it judges worlds made some other
// way: a loaded save, a fuzzer's input, a test's hand-made world.
//
// Rules that span commands (a vehicle keeps its lane from one state to the
// next; each crossroads' lights form pairs from the first Setup on) need a
// history and are the tests' to check.
#pragma once

#include "WorldState.h"

#include <cstddef>
#include <functional>
#include <string>

namespace traffic {

// Calls `broken` once for every rule the world breaks, and every place it
// breaks it, with one readable line such as "cell (0,0) holds code 4, not
// 0..3"; returns how many. Quick on a world that breaks nothing.
std::size_t CheckWorld(const TWorld& world, const std::function<void(const std::string&)>& broken);

// The first line CheckWorld would report, or empty when the world breaks no rule.
std::string FirstBrokenRule(const TWorld& world);

} // namespace traffic
