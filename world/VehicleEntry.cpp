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
// wrapping: column 1 and row 1 (not 0) for east and south.
constexpr EntryLanes Eastbound = {hdEast, {{1, 21}, {1, 41}, {1, 61}}};
constexpr EntryLanes Westbound = {hdWest, {{99, 19}, {99, 39}, {99, 59}}};
constexpr EntryLanes Northbound = {hdNorth, {{26, 79}, {51, 79}, {76, 79}}};
constexpr EntryLanes Southbound = {hdSouth, {{24, 1}, {49, 1}, {74, 1}}};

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
