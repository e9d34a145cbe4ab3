#include "ScenarioSetup.h"

#include "WorldState.h"

namespace traffic {

namespace {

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

// The vehicles and signals are written over the roads, and one signal over a
// start vehicle.
template <class World>
void PlaceStartVehiclesOn(World& world) {
    std::int32_t slot = 0;
    for (const StartGroup& group : StartGroups) {
        for (std::int32_t k = 0; k < 5; ++k, ++slot) {
            TVehicle& v = world.Vehicles[static_cast<std::size_t>(slot)];
            v.X = group.XBase + group.XStep * slot;
            v.Y = group.YBase + group.YStep * slot;
            v.Heading = group.Heading;
            CellOf(world, v.X, v.Y) = cellVehicle;
        }
    }
}

} // namespace

namespace setup {

void PlaceStartVehicles(TWorld& world) {
    PlaceStartVehiclesOn(world);
}

void PlaceStartVehicles(TGridWorld& world) {
    PlaceStartVehiclesOn(world);
}

} // namespace setup

void SetupWorld(TWorld& world) {
    setup::Setup(world);
}

void SetupWorld(TGridWorld& world) {
    setup::Setup(world);
}

} // namespace traffic
