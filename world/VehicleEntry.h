// Vehicle entry: each Add puts one vehicle on the entry cell of a lane drawn
// from LaneRandom, if a slot is left and the cell is free road. A refusal is
// silent; only the spent draw remains of it.
#pragma once

#include "WorldState.h"

#include <cstdint>
#include <string_view>

namespace traffic {

void AddEastbound(TWorld& world);
void AddWestbound(TWorld& world);
void AddNorthbound(TWorld& world);
void AddSouthbound(TWorld& world);

// The four edges where vehicles enter, by the direction they then head in:
// the names every command that adds a vehicle takes.
struct TEntryDirection {
    const char* Name;
    void (*Add)(TWorld& world);
};

inline constexpr TEntryDirection EntryDirections[4] = {
    {"east", AddEastbound},
    {"west", AddWestbound},
    {"north", AddNorthbound},
    {"south", AddSouthbound},
};

// The entry direction of that name, or null for any other name.
const TEntryDirection* EntryDirectionNamed(std::string_view name);

// A lane number 0, 1 or 2; spends one draw of LaneRandom.
std::int32_t RandomLane(TWorld& world);

// One draw of the world's lane generator: 0..2147483647. The generator
// starts from LaneRandomSeed in every fresh world and is never reseeded.
std::int32_t LaneRandom(TWorld& world);

} // namespace traffic
