/*
 * Puts new vehicles into a world at its edges. Four lane tables, built at compile time from the
 * road centres, feed one shared routine that draws a lane, tests its entry cell and fills the next
 * slot. The generator state lives in the world, so equal worlds given the same calls draw the same
 * lanes.
 */
#include "VehicleEntry.h"

#include "WorldState.h"

namespace traffic {

namespace {

constexpr std::uint64_t LaneRandomMultiplier = 0x0000015A00004E35ULL;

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

constexpr EntryLanes Eastbound = LanesOf(hdEast, RoadCentreRows, [](std::int32_t cy) {
    return TCell{EastboundEntryColumn, EastboundRow(cy)};
});
constexpr EntryLanes Westbound = LanesOf(hdWest, RoadCentreRows, [](std::int32_t cy) {
    return TCell{WestboundEntryColumn, WestboundRow(cy)};
});
constexpr EntryLanes Northbound = LanesOf(hdNorth, RoadCentreColumns, [](std::int32_t cx) {
    return TCell{NorthboundColumn(cx), NorthboundEntryRow};
});
constexpr EntryLanes Southbound = LanesOf(hdSouth, RoadCentreColumns, [](std::int32_t cx) {
    return TCell{SouthboundColumn(cx), SouthboundEntryRow};
});

void AddVehicle(TWorld& world, const EntryLanes& entry) {
    // A full table returns before the draw, so the generator state stays as it was.
    if (world.VehicleCount >= MaxVehicles) {
        return;
    }
    const TCell cell = entry.Lanes[RandomLane(world)];
    // Grass, a vehicle or a signal here refuses the entry; no other lane is tried.
    if (world.TrafficGrid[cell.X][cell.Y] != cellRoad) {
        return;
    }
    world.Vehicles[world.VehicleCount] = {cell.X, cell.Y, entry.Heading};
    world.TrafficGrid[cell.X][cell.Y] = cellVehicle;
    ++world.VehicleCount;
}

} // namespace

void AddEastbound(TWorld& world) {
    AddVehicle(world, Eastbound);
}
void AddWestbound(TWorld& world) {
    AddVehicle(world, Westbound);
}
void AddNorthbound(TWorld& world) {
    AddVehicle(world, Northbound);
}
void AddSouthbound(TWorld& world) {
    AddVehicle(world, Southbound);
}

const TEntryDirection* EntryDirectionNamed(std::string_view name) {
    for (const TEntryDirection& direction : EntryDirections) {
        if (name == direction.Name) {
            return &direction;
        }
    }
    return nullptr;
}

std::int32_t RandomLane(TWorld& world) {
    // In a fresh world the first draw is 1410184549, which leaves 1, the middle road: eastbound
    // would enter at (1, 41).
    return LaneRandom(world) % 3;
}

std::int32_t LaneRandom(TWorld& world) {
    std::uint64_t& state = world.LaneRandomState;
    state = state * LaneRandomMultiplier + 1;
    // Takes bits 32 to 62; the mask clears the sign bit, so the remainder in RandomLane is never a
    // negative index.
    return static_cast<std::int32_t>((state >> 32) & 0x7FFFFFFF);
}

} // namespace traffic
