#include "CompactWorld.h"

#include <algorithm>

namespace traffic {

bool FitsCompact(const TWorld& world) {
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            if (static_cast<std::uint32_t>(world.TrafficGrid[x][y]) > 0xFF ||
                static_cast<std::uint32_t>(world.LightGrid[x][y].State) > 1) {
                return false;
            }
        }
    }
    return true;
}

void Compact(const TWorld& world, TCompactWorld& out) {
    std::fill(std::begin(out.Lights), std::end(out.Lights), 0);
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            out.TrafficGrid[x][y] = static_cast<std::uint8_t>(world.TrafficGrid[x][y]);
            const std::uint32_t bit = LightBit(x, y);
            out.Lights[bit / 64] |= std::uint64_t(world.LightGrid[x][y].State == lightGreen)
                                    << (bit % 64);
        }
    }
    std::copy(std::begin(world.Vehicles), std::end(world.Vehicles), std::begin(out.Vehicles));
    out.VehicleCount = world.VehicleCount;
    out.StopRequested = world.StopRequested;
    out.SignalTicks = world.SignalTicks;
    out.SignalInterval = world.SignalInterval;
    out.LaneRandomState = world.LaneRandomState;
}

void Expand(const TCompactWorld& world, TWorld& out) {
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            out.TrafficGrid[x][y] = world.TrafficGrid[x][y];
            out.LightGrid[x][y].State = LightIsGreen(world, x, y) ? lightGreen : lightRed;
        }
    }
    std::copy(std::begin(world.Vehicles), std::end(world.Vehicles), std::begin(out.Vehicles));
    out.VehicleCount = world.VehicleCount;
    out.StopRequested = world.StopRequested;
    out.SignalTicks = world.SignalTicks;
    out.SignalInterval = world.SignalInterval;
    out.LaneRandomState = world.LaneRandomState;
}

} // namespace traffic
