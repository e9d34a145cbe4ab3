// Vehicle entry: each Add puts one vehicle on the entry cell of a lane drawn
// from LaneRandom, if a slot is left and the cell is free road. A refusal is
// silent; only the spent draw remains of it. Written once for every form a
// world is kept in (VehicleSteps.h).
#pragma once

#include "WorldState.h"

#include <cstddef>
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

namespace entry {

inline constexpr std::uint64_t LaneRandomMultiplier = 0x0000015A00004E35ULL;

struct EntryLanes {
    std::int32_t Heading;
    TCell Lanes[3]; // lanes 0..2: roads from the top, or from the left
};

// Each entry cell is also where a vehicle of that lane re-enters after
// wrapping.
template <class CellOnRoad>
constexpr EntryLanes LanesOf(std::int32_t heading, const std::int32_t (&centres)[3],
                             CellOnRoad cellOnRoad) {
    EntryLanes entry{heading, {}};
    for (int lane = 0; lane < 3; ++lane) {
        entry.Lanes[lane] = cellOnRoad(centres[lane]);
    }
    return entry;
}

// The lanes of each edge, in the order of EntryDirections.
inline constexpr EntryLanes Lanes[4] = {
    LanesOf(hdEast, RoadCentreRows,
            [](std::int32_t cy) {
                return TCell{EastboundEntryColumn, EastboundRow(cy)};
            }),
    LanesOf(hdWest, RoadCentreRows,
            [](std::int32_t cy) {
                return TCell{WestboundEntryColumn, WestboundRow(cy)};
            }),
    LanesOf(hdNorth, RoadCentreColumns,
            [](std::int32_t cx) {
                return TCell{NorthboundColumn(cx), NorthboundEntryRow};
            }),
    LanesOf(hdSouth, RoadCentreColumns,
            [](std::int32_t cx) {
                return TCell{SouthboundColumn(cx), SouthboundEntryRow};
            }),
};

} // namespace entry

// One draw of the world's lane generator: 0..2147483647. The generator
// starts from LaneRandomSeed in every fresh world and is never reseeded.
template <class World>
inline std::int32_t LaneRandom(World& world) {
    std::uint64_t& state = world.LaneRandomState;
    state = state * entry::LaneRandomMultiplier + 1;
    return static_cast<std::int32_t>((state >> 32) & 0x7FFFFFFF);
}

// A lane number 0, 1 or 2; spends one draw of LaneRandom.
template <class World>
inline std::int32_t RandomLane(World& world) {
    return LaneRandom(world) % 3;
}

// An Add at edge `edge` (in the order of EntryDirections).
template <class World>
inline void AddVehicleAt(World& world, std::size_t edge) {
    if (world.VehicleCount >= MaxVehicles) {
        return;
    }
    const entry::EntryLanes& entry = entry::Lanes[edge];
    const TCell cell = entry.Lanes[RandomLane(world)];
    auto& target = world.TrafficGrid[cell.X][cell.Y];
    if (target != cellRoad) {
        return;
    }
    world.Vehicles[world.VehicleCount] = {cell.X, cell.Y, entry.Heading};
    target = cellVehicle;
    ++world.VehicleCount;
}

} // namespace traffic
