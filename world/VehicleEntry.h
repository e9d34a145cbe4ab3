// Vehicle entry: each Add puts one vehicle on the entry cell of a lane drawn
// from LaneRandom, if a slot is left and the cell is free road. A refusal is
// silent; only the spent draw remains of it. Written once for every form a
// world is kept in and every scenario whose edges wrap (VehicleSteps.h). At
// open edges an arrival waits in its lane's queue instead, and enters when
// its cell and a slot are free (Arrive, EnterQueued).
#pragma once

#include "GridWorld.h"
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

} // namespace entry

// One draw of the world's lane generator: 0..2147483647. The generator
// starts from LaneRandomSeed in every fresh world and is never reseeded.
template <class World>
inline std::int32_t LaneRandom(World& world) {
    std::uint64_t& state = world.LaneRandomState;
    state = state * entry::LaneRandomMultiplier + 1;
    return static_cast<std::int32_t>((state >> 32) & 0x7FFFFFFF);
}

// A lane number 0 to lanes - 1 (0, 1 or 2 in the window's world); spends
// one draw of LaneRandom.
template <class World>
inline std::int32_t RandomLane(World& world, std::int32_t lanes = 3) {
    return LaneRandom(world) % lanes;
}

// An Add at edge `edge` (in the order of EntryDirections) of a world whose
// edges wrap: a vehicle on the entry cell of a lane drawn from the lane
// generator, in slot VehicleCount, if a slot is left and the cell is free
// road.
template <class World>
inline void AddVehicleAt(World& world, std::size_t edge) {
    if (world.VehicleCount >= TableSizeOf(world)) {
        return;
    }
    const TScenario& scenario = ScenarioOf(world);
    const TEntryCell entry = scenario.EntryOf(scenario.FirstLaneAtEdge(edge) +
                                              RandomLane(world, scenario.LanesAtEdge(edge)));
    auto&& target = CellOf(world, entry.Cell.X, entry.Cell.Y);
    if (target != cellRoad) {
        return;
    }
    world.Vehicles[static_cast<std::size_t>(world.VehicleCount)] = {entry.Cell.X, entry.Cell.Y,
                                                                    entry.Heading};
    target = cellVehicle;
    ++world.VehicleCount;
}

// At open edges (Scenario.h): an arrival at entry lane `lane` before the
// coming pass joins the lane's queue; false, changing nothing, when the queue
// holds QueueLimit already.
bool Arrive(TGridWorld& world, std::int32_t lane);

// An arrival at edge `edge`, its lane drawn from the lane generator, as an
// Add draws it.
inline bool ArriveAt(TGridWorld& world, std::size_t edge) {
    const TScenario& s = world.Scenario;
    return Arrive(world, s.FirstLaneAtEdge(edge) + RandomLane(world, s.LanesAtEdge(edge)));
}

// The arrivals at the head of their queues enter, lane by lane in order,
// each where its entry cell is free road and a slot is free (the lowest
// first): at most one a lane a pass. The vehicles entered.
std::int32_t EnterQueued(TGridWorld& world);

// The arrivals waiting in every entry queue.
std::int64_t Waiting(const TGridWorld& world);

} // namespace traffic
