// A world in the form the vector environment keeps its worlds in: the same
// state as a TWorld, each cell's code in a byte and each light in a bit, 11
// KiB where a TWorld takes 66, so that a thousand worlds stay in the
// caches. The world's own rules step it (VehicleSteps.h, SignalControl.h,
// VehicleEntry.h: written once for every form), and a TWorld made from it
// (Expand) is, bit for bit, the TWorld stepped the same way.
//
// Its fields other than the grid and the lights are TWorld's, copied across
// from one list (CompactWorld.cpp); a field that either form gains or loses
// without that list, or the conversion of the grids, carrying it fails the
// build there.
#pragma once

#include "WorldState.h"

#include <cstdint>

namespace traffic {

struct alignas(64) TCompactWorld {
    // The codes of TWorld's TrafficGrid, 0 to 3.
    std::uint8_t TrafficGrid[GridWidth][GridHeight]{};
    // Bit x * GridHeight + y: the light at (x, y), 1 green.
    std::uint64_t Lights[GridWidth * GridHeight / 64]{};
    TVehicle Vehicles[MaxVehicles]{};
    std::int32_t VehicleCount = FirstEntrySlot;
    bool StopRequested = false;
    std::int32_t SignalTicks = 0;
    std::int32_t SignalInterval = DefaultSignalInterval;
    std::uint64_t LaneRandomState = LaneRandomSeed;

    friend constexpr bool operator==(const TCompactWorld&, const TCompactWorld&) = default;
};
static_assert(GridWidth * GridHeight % 64 == 0, "the lights fill whole words");

// Whether a TWorld fits the compact form: every cell code a byte holds and
// every light red or green. Every world the rules and the checked saves
// make does.
bool FitsCompact(const TWorld& world);

// The compact form of `world`, which FitsCompact must take.
void Compact(const TWorld& world, TCompactWorld& out);

// The TWorld of a compact one.
void Expand(const TCompactWorld& world, TWorld& out);

inline std::uint32_t LightBit(std::int32_t x, std::int32_t y) {
    return static_cast<std::uint32_t>(x * GridHeight + y);
}

inline bool LightIsGreen(const TCompactWorld& world, std::int32_t x, std::int32_t y) {
    const std::uint32_t bit = LightBit(x, y);
    return (world.Lights[bit / 64] >> (bit % 64)) & 1u;
}

inline void ToggleLightAt(TCompactWorld& world, std::int32_t x, std::int32_t y) {
    const std::uint32_t bit = LightBit(x, y);
    world.Lights[bit / 64] ^= std::uint64_t{1} << (bit % 64);
}

inline void FlipAllLights(TCompactWorld& world) {
    for (std::uint64_t& word : world.Lights) {
        word = ~word;
    }
}

} // namespace traffic
