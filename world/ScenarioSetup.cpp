#include "ScenarioSetup.h"

#include "WorldState.h"

namespace traffic {

namespace {

void LayRow(std::int32_t y) {
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        TrafficGrid[x][y] = cellRoad;
    }
}

void LayColumn(std::int32_t x) {
    for (std::int32_t y = 0; y < GridHeight; ++y) {
        TrafficGrid[x][y] = cellRoad;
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

// Start light of each crossroads' north/south pair; the east/west pair gets
// the other. A checkerboard: corners and centre let east/west traffic go.
struct SignalStart {
    TCell Centre;
    std::int32_t NorthSouth;
};

constexpr SignalStart SignalStarts[9] = {
    {{50, 40}, lightRed},   // C
    {{25, 20}, lightRed},   // NW
    {{50, 20}, lightGreen}, // N
    {{75, 20}, lightRed},   // NE
    {{25, 40}, lightGreen}, // W
    {{75, 40}, lightGreen}, // E
    {{25, 60}, lightRed},   // SW
    {{50, 60}, lightGreen}, // S
    {{75, 60}, lightRed},   // SE
};

} // namespace

void SetupWorld() {
    LayRoads();
    PlaceStartVehicles();
    PlaceSignals();
}

void LayRoads() {
    for (std::int32_t cy : {40, 20, 60}) {
        LayRow(cy);
        LayRow(cy + 1);
        LayRow(cy - 1);
    }
    for (std::int32_t cx : {50, 25, 75}) {
        LayColumn(cx);
        LayColumn(cx + 1);
        LayColumn(cx - 1);
    }
}

void PlaceStartVehicles() {
    std::int32_t slot = 0;
    for (const StartGroup& group : StartGroups) {
        for (std::int32_t k = 0; k < 5; ++k, ++slot) {
            TVehicle& v = Vehicles[slot];
            v.X = group.XBase + group.XStep * slot;
            v.Y = group.YBase + group.YStep * slot;
            v.Heading = group.Heading;
            TrafficGrid[v.X][v.Y] = cellVehicle;
        }
    }
}

void PlaceSignals() {
    for (const SignalStart& start : SignalStarts) {
        for (std::int32_t k = 0; k < SignalsPerCrossroads; ++k) {
            const TCell cell = SignalCell(start.Centre, k);
            const std::int32_t eastWest = start.NorthSouth == lightGreen ? lightRed : lightGreen;
            TrafficGrid[cell.X][cell.Y] = cellSignal;
            LightGrid[cell.X][cell.Y].State = k < 2 ? start.NorthSouth : eastWest;
        }
    }
}

} // namespace traffic
