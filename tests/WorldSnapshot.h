// Whole worlds as test values. A TWorld is everything the world consists of,
// the lane generator included, and copies and compares as plain data: a
// snapshot is a copy, putting it back is an assignment. What is left here is
// replaying an operation on a copy and saying where two worlds differ. Needs
// neither GoogleTest nor Qt, so the world tests and the window tests share it.
#pragma once

#include "WorldState.h"

#include <cstdint>
#include <sstream>
#include <string>

namespace worldtest {

// The world `operation` makes of a copy of `start`; `start` itself is left
// as it was.
template <class Operation>
traffic::TWorld Replayed(const traffic::TWorld& start, Operation operation) {
    traffic::TWorld world = start;
    operation(world);
    return world;
}

inline int CountCells(const traffic::TWorld& world, std::int32_t code) {
    int count = 0;
    for (const auto& column : world.TrafficGrid) {
        for (std::int32_t cell : column) {
            count += cell == code ? 1 : 0;
        }
    }
    return count;
}

// Lists the differences between two worlds, at most a few of each kind;
// empty exactly when they are equal.
inline std::string Differences(const traffic::TWorld& a, const traffic::TWorld& b) {
    if (a == b) {
        return {};
    }
    std::ostringstream out;
    int cells = 0;
    int lights = 0;
    for (std::int32_t x = 0; x < traffic::GridWidth; ++x) {
        for (std::int32_t y = 0; y < traffic::GridHeight; ++y) {
            const std::int32_t cellA = a.TrafficGrid[x][y];
            const std::int32_t cellB = b.TrafficGrid[x][y];
            if (cellA != cellB && cells++ < 5) {
                out << "cell (" << x << "," << y << "): " << cellA << " vs " << cellB << "\n";
            }
            const std::int32_t lightA = a.LightGrid[x][y].State;
            const std::int32_t lightB = b.LightGrid[x][y].State;
            if (lightA != lightB && lights++ < 5) {
                out << "light (" << x << "," << y << "): " << lightA << " vs " << lightB << "\n";
            }
        }
    }
    if (cells > 0 || lights > 0) {
        out << cells << " cells and " << lights << " lights differ\n";
    }
    int vehicles = 0;
    for (int i = 0; i < traffic::MaxVehicles; ++i) {
        const traffic::TVehicle& va = a.Vehicles[i];
        const traffic::TVehicle& vb = b.Vehicles[i];
        if (va != vb && vehicles++ < 5) {
            out << "slot " << i << ": (" << va.X << "," << va.Y << "," << va.Heading << ") vs ("
                << vb.X << "," << vb.Y << "," << vb.Heading << ")\n";
        }
    }
    if (vehicles > 0) {
        out << vehicles << " slots differ\n";
    }
    if (a.VehicleCount != b.VehicleCount) {
        out << "VehicleCount " << a.VehicleCount << " vs " << b.VehicleCount << "\n";
    }
    if (a.StopRequested != b.StopRequested) {
        out << "StopRequested " << a.StopRequested << " vs " << b.StopRequested << "\n";
    }
    if (a.SignalTicks != b.SignalTicks) {
        out << "SignalTicks " << a.SignalTicks << " vs " << b.SignalTicks << "\n";
    }
    if (a.SignalInterval != b.SignalInterval) {
        out << "SignalInterval " << a.SignalInterval << " vs " << b.SignalInterval << "\n";
    }
    if (a.LaneRandomState != b.LaneRandomState) {
        out << "LaneRandomState " << a.LaneRandomState << " vs " << b.LaneRandomState << "\n";
    }
    const std::string listed = out.str();
    // A field added to the world but not to the list above still shows.
    return listed.empty() ? "the worlds differ in a field not listed here\n" : listed;
}

} // namespace worldtest
