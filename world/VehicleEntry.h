// Vehicle entry: each Add puts one vehicle on the entry cell of a lane drawn
// from LaneRandom, if a slot is left and the cell is free road. A refusal is
// silent; only the spent draw remains of it.
#pragma once

#include "WorldState.h"

#include <cstdint>

namespace traffic {

void AddEastbound(TWorld& world);
void AddWestbound(TWorld& world);
void AddNorthbound(TWorld& world);
void AddSouthbound(TWorld& world);

// A lane number 0, 1 or 2; spends one draw of LaneRandom.
std::int32_t RandomLane(TWorld& world);

// One draw of the world's lane generator: 0..2147483647. The generator
// starts from LaneRandomSeed in every fresh world and is never reseeded.
std::int32_t LaneRandom(TWorld& world);

} // namespace traffic
