// A traffic world: the map, the lights, the vehicle table, the signal clock,
// the loop's stop flag and the lane generator, as one value (TWorld), plus
// the fixed geometry every rule works on.
//
// A world has a fixed size and owns no other memory: it copies, compares and
// moves as plain data, and a default-constructed one is the world as a fresh
// process has it. Every rule acts on the world it is given; the application
// keeps exactly one, tools and experiments as many as they like.
// Grids are indexed [x][y], column first: x 0..99 left to right, y 0..79 top
// to bottom. No access checks its indices; callers keep them in range.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace traffic {

inline constexpr std::int32_t GridWidth = 100;
inline constexpr std::int32_t GridHeight = 80;
inline constexpr std::int32_t MaxVehicles = 200;
inline constexpr std::int32_t CellPixels = 5;

// Cell codes of TrafficGrid. Only cellRoad admits a vehicle.
inline constexpr std::int32_t cellGrass = 0;
inline constexpr std::int32_t cellRoad = 1;
inline constexpr std::int32_t cellVehicle = 2;
inline constexpr std::int32_t cellSignal = 3;

// Heading codes of TVehicle. There are no codes 1 and 2.
inline constexpr std::int32_t hdNone = 0;
inline constexpr std::int32_t hdNorth = 3;
inline constexpr std::int32_t hdSouth = 4;
inline constexpr std::int32_t hdEast = 5;
inline constexpr std::int32_t hdWest = 6;

// Light states of LightCell.
inline constexpr std::int32_t lightRed = 0;
inline constexpr std::int32_t lightGreen = 1;

struct LightCell {
    std::int32_t State;
    constexpr LightCell() : State(lightGreen) {}
    friend constexpr bool operator==(LightCell, LightCell) = default;
};

struct TVehicle {
    std::int32_t X;
    std::int32_t Y;
    std::int32_t Heading;
    friend constexpr bool operator==(const TVehicle&, const TVehicle&) = default;
};

// The value SignalInterval has in a fresh world.
inline constexpr std::int32_t DefaultSignalInterval = 40;

// Slots 0..44 belong to the start vehicles; entry hands out from here on.
inline constexpr std::int32_t StartVehicleCount = 45;
inline constexpr std::int32_t FirstEntrySlot = 50;

// The lane generator's state in a fresh world (VehicleEntry.h).
inline constexpr std::uint64_t LaneRandomSeed = 22695478;

// On cache lines of its own wherever it is placed, static or on the heap:
// every column of the grids starts a line, and the flip of all lights writes
// vectors that never straddle two.
struct alignas(64) TWorld {
    // All grass.
    std::int32_t TrafficGrid[GridWidth][GridHeight]{};
    // All green.
    LightCell LightGrid[GridWidth][GridHeight];
    // Every slot (0, 0, hdNone).
    TVehicle Vehicles[MaxVehicles]{};
    // Index of the slot the next vehicle entry fills: 50 in a fresh world,
    // only grows, at most MaxVehicles. Slots 45..49 are never handed out.
    std::int32_t VehicleCount = FirstEntrySlot;
    bool StopRequested = false;
    std::int32_t SignalTicks = 0;
    std::int32_t SignalInterval = DefaultSignalInterval;
    // The lane generator, drawn by vehicle entry alone.
    std::uint64_t LaneRandomState = LaneRandomSeed;

    friend constexpr bool operator==(const TWorld&, const TWorld&) = default;
};

// Whether the light at (x, y) is green: how every rule that reads a light
// reads it, for the world in any of its forms (GridWorld.h).
inline bool LightIsGreen(const TWorld& world, std::int32_t x, std::int32_t y) {
    return world.LightGrid[x][y].State == lightGreen;
}

// --- Geometry -------------------------------------------------------------

struct TCell {
    std::int32_t X;
    std::int32_t Y;
    friend constexpr bool operator==(TCell, TCell) = default;
};

// Centre rows of the three horizontal roads and centre columns of the three
// vertical ones; each road is three cells wide around its centre.
inline constexpr std::int32_t RoadCentreRows[3] = {20, 40, 60};
inline constexpr std::int32_t RoadCentreColumns[3] = {25, 50, 75};

// The lane of each heading relative to its road's centre line: traffic keeps
// to the right, the middle lane is empty.
inline constexpr std::int32_t WestboundRow(std::int32_t cy) {
    return cy - 1;
}
inline constexpr std::int32_t EastboundRow(std::int32_t cy) {
    return cy + 1;
}
inline constexpr std::int32_t SouthboundColumn(std::int32_t cx) {
    return cx - 1;
}
inline constexpr std::int32_t NorthboundColumn(std::int32_t cx) {
    return cx + 1;
}

// Where a vehicle enters each lane, from an Add button or after wrapping at
// the far edge: column 1 and row 1 (not 0) for east and south, the last
// column and row for west and north.
inline constexpr std::int32_t EastboundEntryColumn = 1;
inline constexpr std::int32_t WestboundEntryColumn = GridWidth - 1;
inline constexpr std::int32_t NorthboundEntryRow = GridHeight - 1;
inline constexpr std::int32_t SouthboundEntryRow = 1;

// One step of travel for a moving heading.
inline constexpr TCell StepOf(std::int32_t heading) {
    switch (heading) {
    case hdNorth:
        return {0, -1};
    case hdSouth:
        return {0, 1};
    case hdEast:
        return {1, 0};
    default:
        return {-1, 0};
    }
}

// Where a vehicle of a moving heading starts its step: its own cell, or its
// lane's entry cell when it stands at the far edge and so wraps.
inline constexpr TCell CellAfterWrap(std::int32_t heading, TCell cell) {
    switch (heading) {
    case hdEast:
        return cell.X >= GridWidth - 1 ? TCell{EastboundEntryColumn, cell.Y} : cell;
    case hdWest:
        return cell.X <= 0 ? TCell{WestboundEntryColumn, cell.Y} : cell;
    case hdNorth:
        return cell.Y <= 0 ? TCell{cell.X, NorthboundEntryRow} : cell;
    default:
        return cell.Y >= GridHeight - 1 ? TCell{cell.X, SouthboundEntryRow} : cell;
    }
}

struct TCrossroads {
    const char* Name;
    TCell Centre;
};

// The nine crossroads, named as their buttons are, row by row from the top.
inline constexpr TCrossroads Crossroads[9] = {
    {"NW", {25, 20}}, {"N", {50, 20}},  {"NE", {75, 20}}, {"W", {25, 40}},  {"C", {50, 40}},
    {"E", {75, 40}},  {"SW", {25, 60}}, {"S", {50, 60}},  {"SE", {75, 60}},
};

// The crossroads of that name ("NW" .. "SE"), or null for any other name.
const TCrossroads* CrossroadsNamed(std::string_view name);

// The four signals of a crossroads, always taken in this order: southbound,
// northbound (the north/south pair), westbound, eastbound (the east/west
// pair). Each stands on its lane's cell just before the crossroads' square.
inline constexpr std::int32_t SignalsPerCrossroads = 4;

inline constexpr TCell SignalCell(TCell centre, std::int32_t order) {
    switch (order) {
    case 0:
        return {SouthboundColumn(centre.X), centre.Y - 2};
    case 1:
        return {NorthboundColumn(centre.X), centre.Y + 2};
    case 2:
        return {centre.X + 2, WestboundRow(centre.Y)};
    default:
        return {centre.X - 2, EastboundRow(centre.Y)};
    }
}

// All 36 signal cells: crossroads in the order of Crossroads, each with its
// four signals in SignalCell order.
inline constexpr auto SignalCells = [] {
    std::array<TCell, 9 * SignalsPerCrossroads> cells{};
    for (std::int32_t c = 0; c < 9; ++c) {
        for (std::int32_t k = 0; k < SignalsPerCrossroads; ++k) {
            cells[c * SignalsPerCrossroads + k] = SignalCell(Crossroads[c].Centre, k);
        }
    }
    return cells;
}();

inline constexpr bool IsInGrid(std::int32_t x, std::int32_t y) {
    return x >= 0 && x < GridWidth && y >= 0 && y < GridHeight;
}

inline constexpr bool IsRoadCell(std::int32_t x, std::int32_t y) {
    for (std::int32_t centre : RoadCentreRows) {
        if (y >= centre - 1 && y <= centre + 1) {
            return true;
        }
    }
    for (std::int32_t centre : RoadCentreColumns) {
        if (x >= centre - 1 && x <= centre + 1) {
            return true;
        }
    }
    return false;
}

inline constexpr bool IsMovingHeading(std::int32_t heading) {
    return heading >= hdNorth && heading <= hdWest;
}

} // namespace traffic
