#include "ScenarioSetup.h"

#include "WorldState.h"

#include <iterator>

namespace traffic {

namespace {

void LayRow(TWorld& world, std::int32_t y) {
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        world.TrafficGrid[x][y] = cellRoad;
    }
}

void LayColumn(TWorld& world, std::int32_t x) {
    for (std::int32_t y = 0; y < GridHeight; ++y) {
        world.TrafficGrid[x][y] = cellRoad;
    }
}

struct StartGroup {
    std::int32_t Heading;
    // Position of slot i is (XBase + XStep * i, YBase + YStep * i).
    std::int32_t XBase, XStep, YBase, YStep;
};

// Nine groups of five start vehicles, slots 0..44 in order.
constexpr StartGroup StartGroups[9] = {
    {hdEast, 0, 2, 41, 0},    // west of W, middle road
    {hdWest, 50, -2, 39, 0},  // between W and C
    {hdSouth, 49, 0, 0, 2},   // from inside N southwards
    {hdNorth, 51, 0, 40, -2}, // north of N
    {hdNorth, 26, 0, 80, -3}, // from inside NW northwards
    {hdNorth, 76, 0, 80, -2}, // south of NE; slot 29 ends on NE's northbound signal
    {hdEast, 15, 2, 21, 0},   // from inside NE eastwards
    {hdEast, 0, 2, 61, 0},    // around SE
    {hdWest, 100, -2, 59, 0}, // west of SW
};

// Start light of each crossroads' north/south pair, in the order of
// Crossroads; the east/west pair gets the other. A checkerboard: corners and
// centre let east/west traffic go.
constexpr std::int32_t NorthSouthStart[9] = {
    lightRed,   lightGreen, lightRed,   // NW, N, NE
    lightGreen, lightRed,   lightGreen, // W, C, E
    lightRed,   lightGreen, lightRed,   // SW, S, SE
};

void LayRoads(TWorld& world) {
    for (std::int32_t cy : RoadCentreRows) {
        for (std::int32_t y = cy - 1; y <= cy + 1; ++y) {
            LayRow(world, y);
        }
    }
    for (std::int32_t cx : RoadCentreColumns) {
        for (std::int32_t x = cx - 1; x <= cx + 1; ++x) {
            LayColumn(world, x);
        }
    }
}

// The vehicles and signals are written over the roads, and one signal over a
// start vehicle.
void PlaceStartVehicles(TWorld& world) {
    std::int32_t slot = 0;
    for (const StartGroup& group : StartGroups) {
        for (std::int32_t k = 0; k < 5; ++k, ++slot) {
            TVehicle& v = world.Vehicles[slot];
            v.X = group.XBase + group.XStep * slot;
            v.Y = group.YBase + group.YStep * slot;
            v.Heading = group.Heading;
            world.TrafficGrid[v.X][v.Y] = cellVehicle;
        }
    }
}

void PlaceSignals(TWorld& world) {
    for (std::size_t c = 0; c < std::size(Crossroads); ++c) {
        const std::int32_t northSouth = NorthSouthStart[c];
        const std::int32_t eastWest = northSouth == lightGreen ? lightRed : lightGreen;
        for (std::int32_t k = 0; k < SignalsPerCrossroads; ++k) {
            const TCell cell = SignalCell(Crossroads[c].Centre, k);
            world.TrafficGrid[cell.X][cell.Y] = cellSignal;
            world.LightGrid[cell.X][cell.Y].State = k < 2 ? northSouth : eastWest;
        }
    }
}

} // namespace

void SetupWorld(TWorld& world) {
    LayRoads(world);
    PlaceStartVehicles(world);
    PlaceSignals(world);
}

} // namespace traffic
