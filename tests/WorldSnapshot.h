// Whole-world snapshots for the tests: everything the world consists of,
// the lane generator included, so that a snapshot can be put back and an
// operation replayed on the same world. Needs neither GoogleTest nor Qt, so
// the world tests and the window tests share it.
#pragma once

#include "VehicleEntry.h"
#include "WorldState.h"

#include <cstdint>
#include <sstream>
#include <string>

namespace worldtest {

struct WorldSnapshot {
    std::int32_t Grid[traffic::GridWidth][traffic::GridHeight];
    std::int32_t Lights[traffic::GridWidth][traffic::GridHeight];
    traffic::TVehicle Vehicles[traffic::MaxVehicles];
    std::int32_t VehicleCount;
    bool StopRequested;
    std::int32_t SignalTicks;
    std::int32_t SignalInterval;
    std::uint64_t LaneRandomState;
};

inline WorldSnapshot TakeSnapshot() {
    WorldSnapshot s{};
    for (std::int32_t x = 0; x < traffic::GridWidth; ++x) {
        for (std::int32_t y = 0; y < traffic::GridHeight; ++y) {
            s.Grid[x][y] = traffic::TrafficGrid[x][y];
            s.Lights[x][y] = traffic::LightGrid[x][y].State;
        }
    }
    for (int i = 0; i < traffic::MaxVehicles; ++i) {
        s.Vehicles[i] = traffic::Vehicles[i];
    }
    s.VehicleCount = traffic::VehicleCount;
    s.StopRequested = traffic::StopRequested;
    s.SignalTicks = traffic::SignalTicks;
    s.SignalInterval = traffic::SignalInterval;
    s.LaneRandomState = traffic::LaneRandomState;
    return s;
}

inline void RestoreSnapshot(const WorldSnapshot& s) {
    for (std::int32_t x = 0; x < traffic::GridWidth; ++x) {
        for (std::int32_t y = 0; y < traffic::GridHeight; ++y) {
            traffic::TrafficGrid[x][y] = s.Grid[x][y];
            traffic::LightGrid[x][y].State = s.Lights[x][y];
        }
    }
    for (int i = 0; i < traffic::MaxVehicles; ++i) {
        traffic::Vehicles[i] = s.Vehicles[i];
    }
    traffic::VehicleCount = s.VehicleCount;
    traffic::StopRequested = s.StopRequested;
    traffic::SignalTicks = s.SignalTicks;
    traffic::SignalInterval = s.SignalInterval;
    traffic::LaneRandomState = s.LaneRandomState;
}

// The world after `operation`, run on the world of `start`; the world itself
// is left as it was.
template <class Operation>
WorldSnapshot Replayed(const WorldSnapshot& start, Operation operation) {
    const WorldSnapshot saved = TakeSnapshot();
    RestoreSnapshot(start);
    operation();
    const WorldSnapshot result = TakeSnapshot();
    RestoreSnapshot(saved);
    return result;
}

inline int CountCells(std::int32_t code) {
    int count = 0;
    for (const auto& column : traffic::TrafficGrid) {
        for (std::int32_t cell : column) {
            count += cell == code ? 1 : 0;
        }
    }
    return count;
}

// Lists the differences between two snapshots, at most a few of each kind;
// empty when they are equal.
inline std::string Differences(const WorldSnapshot& a, const WorldSnapshot& b) {
    std::ostringstream out;
    int cells = 0;
    int lights = 0;
    for (std::int32_t x = 0; x < traffic::GridWidth; ++x) {
        for (std::int32_t y = 0; y < traffic::GridHeight; ++y) {
            if (a.Grid[x][y] != b.Grid[x][y] && cells++ < 5) {
                out << "cell (" << x << "," << y << "): " << a.Grid[x][y] << " vs " << b.Grid[x][y]
                    << "\n";
            }
            if (a.Lights[x][y] != b.Lights[x][y] && lights++ < 5) {
                out << "light (" << x << "," << y << "): " << a.Lights[x][y] << " vs "
                    << b.Lights[x][y] << "\n";
            }
        }
    }
    if (cells > 0 || lights > 0) {
        out << cells << " cells and " << lights << " lights differ\n";
    }
    for (int i = 0; i < traffic::MaxVehicles; ++i) {
        const traffic::TVehicle& va = a.Vehicles[i];
        const traffic::TVehicle& vb = b.Vehicles[i];
        if (va.X != vb.X || va.Y != vb.Y || va.Heading != vb.Heading) {
            out << "slot " << i << ": (" << va.X << "," << va.Y << "," << va.Heading << ") vs ("
                << vb.X << "," << vb.Y << "," << vb.Heading << ")\n";
        }
    }
    if (a.VehicleCount != b.VehicleCount) {
        out << "VehicleCount " << a.VehicleCount << " vs " << b.VehicleCount << "\n";
    }
    if (a.StopRequested != b.StopRequested) {
        out << "StopRequested differs\n";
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
    return out.str();
}

} // namespace worldtest
