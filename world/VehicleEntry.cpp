#include "VehicleEntry.h"

#include "WorldState.h"

namespace traffic {

std::uint64_t LaneRandomState = LaneRandomSeed;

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

void AddVehicle(const EntryLanes& entry) {
    if (VehicleCount >= MaxVehicles) {
        return;
    }
    const TCell cell = entry.Lanes[RandomLane()];
    if (TrafficGrid[cell.X][cell.Y] != cellRoad) {
        return;
    }
    Vehicles[VehicleCount] = {cell.X, cell.Y, entry.Heading};
    TrafficGrid[cell.X][cell.Y] = cellVehicle;
    ++VehicleCount;
}

} // namespace

void AddEastbound() {
    AddVehicle(Eastbound);
}
void AddWestbound() {
    AddVehicle(Westbound);
}
void AddNorthbound() {
    AddVehicle(Northbound);
}
void AddSouthbound() {
    AddVehicle(Southbound);
}

std::int32_t RandomLane() {
    return LaneRandom() % 3;
}

std::int32_t LaneRandom() {
    LaneRandomState = LaneRandomState * LaneRandomMultiplier + 1;
    return static_cast<std::int32_t>((LaneRandomState >> 32) & 0x7FFFFFFF);
}

} // namespace traffic
