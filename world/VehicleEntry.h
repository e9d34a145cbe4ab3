// Vehicle entry: each Add puts one vehicle on the entry cell of a lane drawn
// from LaneRandom, if a slot is left and the cell is free road. A refusal is
// silent; only the spent draw remains of it.
#pragma once

#include <cstdint>

namespace traffic {

void AddEastbound();
void AddWestbound();
void AddNorthbound();
void AddSouthbound();

// A lane number 0, 1 or 2; spends one draw of LaneRandom.
std::int32_t RandomLane();

// One draw of the process-wide lane generator: 0..2147483647. The generator
// starts from the same state in every process and is never reseeded.
std::int32_t LaneRandom();

// The generator's state at the start of every process.
inline constexpr std::uint64_t LaneRandomSeed = 22695478;
extern std::uint64_t LaneRandomState;

} // namespace traffic
