// A world of any scenario (Scenario.h) in the form the engine steps: a
// cell's code in a byte, a light in a bit, the table, and what a scenario
// adds to the window's world: the entry queues and trips at open edges, the
// turns planned at crossroads, the clearance after a flip. A world of the
// window's scenario in this form is the TWorld of the same commands, bit for
// bit (Compact, Expand); it takes 11 KiB where a TWorld takes 66, so that a
// thousand worlds stay in the caches.
//
// Every rule of the world is written once for both forms (VehicleSteps.h,
// SignalControl.h, VehicleEntry.h, ScenarioSetup.h), through the accessors
// below; what only a scenario's world has is asked of it through the same
// names, which a TWorld answers as the window's world (no turns, no
// clearance, wrapping edges).
#pragma once

#include "Scenario.h"
#include "WorldState.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace traffic {

// The window's scenario, for the accessors that give a world's.
inline constexpr TScenario ClassicScenario = Classic();

// A vehicle's trip at open edges, from its arrival at an entry lane. On
// the map, a pass in which it makes no plain step (a step of one cell onto
// free road: it stood, or only hopped over a signal) is a pass of delay;
// a pass it stands still after entering or after a pass it moved is a stop.
struct TTrip {
    std::int64_t Arrived = 0; // the pass before which it arrived
    std::int64_t Entered = 0; // the pass before which it entered the map
    std::int32_t Lane = 0;    // its entry lane
    std::int32_t Cells = 0;   // cells travelled
    std::int32_t Delayed = 0; // passes on the map without a plain step
    std::int32_t Stood = 0;   // passes on the map it stood still
    std::int32_t Stops = 0;   // times it came to a stand on the map
    bool Standing = false;    // it stood in its last pass
    friend constexpr bool operator==(const TTrip&, const TTrip&) = default;
};

// A trip's delay: the passes it waited in its entry queue and those on the
// map without a plain step; its travel time less this is its free-flow
// time. Its waiting: the passes in its entry queue and those it stood.
constexpr std::int64_t TripDelay(const TTrip& trip) {
    return trip.Entered - trip.Arrived + trip.Delayed;
}
constexpr std::int64_t TripWaiting(const TTrip& trip) {
    return trip.Entered - trip.Arrived + trip.Stood;
}

// A trip that ended at an open edge: left during pass Left - 1.
struct TFinishedTrip {
    TTrip Trip;
    std::int64_t Left = 0;
    std::int32_t ExitHeading = hdNone;
    friend constexpr bool operator==(const TFinishedTrip&, const TFinishedTrip&) = default;
};

// The trips of the vehicles that arrived and have not left, at open edges:
// those on the map and those in the entry queues (their passes there so
// far count as delay and waiting).
struct TTripsUnderWay {
    std::int64_t Vehicles = 0;
    std::int64_t Delay = 0;
    std::int64_t Waiting = 0;
    std::int64_t Stops = 0;
    friend constexpr bool operator==(const TTripsUnderWay&, const TTripsUnderWay&) = default;
};

// The turn generator's state in a fresh world: a generator of the world's
// own, so that the lane generator draws as the window's world does.
inline constexpr std::uint64_t TurnRandomSeed = 0x2545F4914F6CDD1DULL;

struct TGridWorld {
    // A fresh world of `scenario`, which ScenarioError must take: all grass,
    // every light green, the table empty, the clocks at 0.
    explicit TGridWorld(const TScenario& scenario = ClassicScenario);

    TScenario Scenario;
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    // The codes of the map, 0 to 3, [x * Height + y].
    std::vector<std::uint8_t> Cells;
    // Bit x * Height + y: the light at (x, y), 1 green.
    std::vector<std::uint64_t> Lights;
    std::vector<TVehicle> Vehicles;
    // Wrapping edges: the next slot entry hands out, as the window's world
    // counts it. Open edges: the vehicles on the map.
    std::int32_t VehicleCount = 0;
    bool StopRequested = false;
    std::int32_t SignalTicks = 0;
    std::int32_t SignalInterval = DefaultSignalInterval;
    std::uint64_t LaneRandomState = LaneRandomSeed;

    // What the scenario adds, none of it in a TWorld.
    std::uint64_t TurnRandomState = TurnRandomSeed;
    // Per slot: whether it turns left at the third cell of the square it
    // is crossing.
    std::vector<std::uint8_t> TurnsLeft;
    // Per crossroads: passes it still shows red, after a flip.
    std::vector<std::int32_t> Clearing;
    // Passes since the world was made (or reset): a trip's clock.
    std::int64_t Passes = 0;
    // Open edges: each slot's trip, which slots are free (the lowest taken
    // first), each entry lane's waiting arrivals (their passes, first in
    // first out), and the trips ended since they were last taken.
    std::vector<TTrip> Trips;
    std::vector<std::uint8_t> Free;
    std::int32_t LowestFree = 0;
    // Every slot from this one up is free: the most slots ever taken at
    // once since the world was made, so that a pass steps no further.
    std::int32_t SlotsInUse = 0;
    std::vector<std::deque<std::int64_t>> Queues;
    std::vector<TFinishedTrip> Finished;

    friend bool operator==(const TGridWorld&, const TGridWorld&) = default;
};

// --- Accessors, for a world in either form ----------------------------------------

inline const TScenario& ScenarioOf(const TWorld&) {
    return ClassicScenario;
}
inline const TScenario& ScenarioOf(const TGridWorld& world) {
    return world.Scenario;
}
constexpr std::int32_t WidthOf(const TWorld&) {
    return GridWidth;
}
inline std::int32_t WidthOf(const TGridWorld& world) {
    return world.Width;
}
constexpr std::int32_t HeightOf(const TWorld&) {
    return GridHeight;
}
inline std::int32_t HeightOf(const TGridWorld& world) {
    return world.Height;
}
constexpr std::int32_t TableSizeOf(const TWorld&) {
    return MaxVehicles;
}
inline std::int32_t TableSizeOf(const TGridWorld& world) {
    return static_cast<std::int32_t>(world.Vehicles.size());
}
// The slots a pass steps: every slot, or at open edges those below
// SlotsInUse (the others are free).
constexpr std::int32_t SlotsToStepOf(const TWorld& world) {
    return TableSizeOf(world);
}
inline std::int32_t SlotsToStepOf(const TGridWorld& world) {
    return world.Scenario.OpenEdges ? world.SlotsInUse : TableSizeOf(world);
}

inline std::int32_t& CellOf(TWorld& world, std::int32_t x, std::int32_t y) {
    return world.TrafficGrid[x][y];
}
inline std::int32_t CellOf(const TWorld& world, std::int32_t x, std::int32_t y) {
    return world.TrafficGrid[x][y];
}
inline std::uint8_t& CellOf(TGridWorld& world, std::int32_t x, std::int32_t y) {
    return world.Cells[static_cast<std::size_t>(x) * static_cast<std::size_t>(world.Height) +
                       static_cast<std::size_t>(y)];
}
inline std::uint8_t CellOf(const TGridWorld& world, std::int32_t x, std::int32_t y) {
    return world.Cells[static_cast<std::size_t>(x) * static_cast<std::size_t>(world.Height) +
                       static_cast<std::size_t>(y)];
}

// The map of a world, read and written cell by cell as grid(x, y): taken
// once for a whole step, so that a write to a cell (a byte, which may alias
// anything) does not make each later access load the world's members again.
// Cells lie column by column, so a step of (dx, dy) is dx * Stride() + dy
// cells on. Green(x, y) reads the light's own state.
struct TWorldGrid {
    TWorld& World;
    std::int32_t& operator()(std::int32_t x, std::int32_t y) const {
        return World.TrafficGrid[x][y];
    }
    bool Green(std::int32_t x, std::int32_t y) const {
        return World.LightGrid[x][y].State == lightGreen;
    }
    static constexpr std::int32_t Width() { return GridWidth; }
    static constexpr std::int32_t Height() { return GridHeight; }
    static constexpr std::ptrdiff_t Stride() { return GridHeight; }
};
// The grid form's map, of a size fixed when it is compiled (the window's
// world's, whose rows and columns are then constants, as a TWorld's are) or
// taken from the world (0).
template <std::int32_t FixedWidth = 0, std::int32_t FixedHeight = 0>
struct TCellGrid {
    std::uint8_t* Cells;
    const std::uint64_t* Lights;
    std::int32_t Columns;
    std::int32_t Rows;
    std::int32_t Width() const { return FixedWidth != 0 ? FixedWidth : Columns; }
    std::int32_t Height() const { return FixedHeight != 0 ? FixedHeight : Rows; }
    std::ptrdiff_t Stride() const { return Height(); }
    std::size_t Index(std::int32_t x, std::int32_t y) const {
        return static_cast<std::size_t>(x) * static_cast<std::size_t>(Stride()) +
               static_cast<std::size_t>(y);
    }
    std::uint8_t& operator()(std::int32_t x, std::int32_t y) const { return Cells[Index(x, y)]; }
    bool Green(std::int32_t x, std::int32_t y) const {
        const std::size_t bit = Index(x, y);
        return (Lights[bit / 64] >> (bit % 64)) & 1u;
    }
};
inline TVehicle* VehiclesOf(TWorld& world) {
    return world.Vehicles;
}
inline TVehicle* VehiclesOf(TGridWorld& world) {
    return world.Vehicles.data();
}
inline const TVehicle* VehiclesOf(const TWorld& world) {
    return world.Vehicles;
}
inline const TVehicle* VehiclesOf(const TGridWorld& world) {
    return world.Vehicles.data();
}
inline TWorldGrid GridOf(TWorld& world) {
    return {world};
}
template <std::int32_t FixedWidth = 0, std::int32_t FixedHeight = 0>
inline TCellGrid<FixedWidth, FixedHeight> GridOf(TGridWorld& world) {
    return {world.Cells.data(), world.Lights.data(), world.Width, world.Height};
}

inline std::size_t LightBit(const TGridWorld& world, std::int32_t x, std::int32_t y) {
    return static_cast<std::size_t>(x) * static_cast<std::size_t>(world.Height) +
           static_cast<std::size_t>(y);
}

// The light's own state, whatever a clearance says.
inline bool LightIsGreen(const TGridWorld& world, std::int32_t x, std::int32_t y) {
    const std::size_t bit = LightBit(world, x, y);
    return (world.Lights[bit / 64] >> (bit % 64)) & 1u;
}

inline void ToggleLightAt(TGridWorld& world, std::int32_t x, std::int32_t y) {
    const std::size_t bit = LightBit(world, x, y);
    world.Lights[bit / 64] ^= std::uint64_t{1} << (bit % 64);
}

inline void SetLight(TGridWorld& world, std::int32_t x, std::int32_t y, bool green) {
    const std::size_t bit = LightBit(world, x, y);
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    world.Lights[bit / 64] = green ? world.Lights[bit / 64] | mask : world.Lights[bit / 64] & ~mask;
}
inline void SetLight(TWorld& world, std::int32_t x, std::int32_t y, bool green) {
    world.LightGrid[x][y].State = green ? lightGreen : lightRed;
}

void FlipAllLights(TGridWorld& world);

// Whether a world of this form, in this scenario, fits the grid form: every
// cell code a byte holds and every light red or green. Every world the
// rules and the checked saves make does.
bool FitsCompact(const TWorld& world);

// The grid form of `world`, a world of the window's scenario; FitsCompact
// must take it. What a TWorld does not hold (the scenario's own state)
// starts as a fresh world has it.
void Compact(const TWorld& world, TGridWorld& out);

// The TWorld of a world of the window's scenario.
void Expand(const TGridWorld& world, TWorld& out);

// The trips under way in a world of open edges (none where edges wrap).
TTripsUnderWay TripsUnderWay(const TGridWorld& world);

// A fresh world of the world's scenario, as TGridWorld(scenario) makes it,
// in the memory it has: the map, lights and table stay where they are.
void ResetWorld(TGridWorld& world);

} // namespace traffic
