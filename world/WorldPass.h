// One pass of the world, the tick of the loop without its drawing: every
// slot is stepped in index order, then the signal clock advances. The window's
// loop, the headless driver and the tests all step the world through this.
#pragma once

#include "WorldState.h"

namespace traffic {

void StepWorld(TWorld& world);

} // namespace traffic
