// Shared helpers of the world tests: a fixture that gives every test a fresh
// world of its own, whole-world comparisons, and small hand tools to build a
// situation in a world cell by cell.
#pragma once

#include "ScenarioSetup.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "VehicleMovement.h"
#include "WorldPass.h"
#include "WorldReset.h"
#include "WorldSnapshot.h"
#include "WorldState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace worldtest {

using traffic::TCell;

// Every test gets a world of its own, fresh, since gtest makes a new fixture
// for each test.
class WorldTest : public ::testing::Test {
protected:
    traffic::TWorld world;
};

template <class Param>
class WorldTestWithParam : public WorldTest, public ::testing::WithParamInterface<Param> {};

// Table rows with a Name: gtest names the cases and prints the rows by it.
// A test file brings PrintTo into its own namespace with a using-declaration.
inline constexpr auto RowName = [](const auto& info) { return std::string(info.param.Name); };

template <class Row>
requires requires(const Row& row) {
    std::string(row.Name);
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.Name;
}

inline void Ticks(traffic::TWorld& world, int n) {
    for (int i = 0; i < n; ++i) {
        traffic::StepWorld(world);
    }
}

inline std::int32_t& CellAt(traffic::TWorld& world, TCell c) {
    return world.TrafficGrid[c.X][c.Y];
}
inline std::int32_t CellAt(const traffic::TWorld& world, TCell c) {
    return world.TrafficGrid[c.X][c.Y];
}

inline std::int32_t& LightAt(traffic::TWorld& world, TCell c) {
    return world.LightGrid[c.X][c.Y].State;
}
inline std::int32_t LightAt(const traffic::TWorld& world, TCell c) {
    return world.LightGrid[c.X][c.Y].State;
}

// Puts a vehicle into a slot and marks its cell on the map, as entry does.
inline void PlaceVehicle(traffic::TWorld& world, int slot, std::int32_t x, std::int32_t y,
                         std::int32_t heading) {
    world.Vehicles[slot] = {x, y, heading};
    world.TrafficGrid[x][y] = traffic::cellVehicle;
}

// Empties every slot and turns every vehicle cell back into road, keeping the
// roads, the signal cells and the lights.
inline void ClearVehicles(traffic::TWorld& world) {
    for (traffic::TVehicle& v : world.Vehicles) {
        v = {0, 0, traffic::hdNone};
    }
    for (auto& column : world.TrafficGrid) {
        for (std::int32_t& cell : column) {
            if (cell == traffic::cellVehicle) {
                cell = traffic::cellRoad;
            }
        }
    }
}

// The scenario's roads and signals with no vehicle on them.
inline void SetupWithoutVehicles(traffic::TWorld& world) {
    traffic::SetupWorld(world);
    ClearVehicles(world);
}

inline void FillGrid(traffic::TWorld& world, std::int32_t code) {
    for (auto& column : world.TrafficGrid) {
        for (std::int32_t& cell : column) {
            cell = code;
        }
    }
}

// A slot's contents as a value that compares and prints.
struct Slot {
    std::int32_t X;
    std::int32_t Y;
    std::int32_t Heading;
    friend bool operator==(const Slot&, const Slot&) = default;
};

inline Slot SlotOf(const traffic::TWorld& world, int slot) {
    const traffic::TVehicle& v = world.Vehicles[slot];
    return {v.X, v.Y, v.Heading};
}

inline void PrintTo(const Slot& s, std::ostream* os) {
    *os << "(" << s.X << "," << s.Y << ", heading " << s.Heading << ")";
}

// --- The scenario's geometry, written out independently of WorldState.h ----

struct NamedCrossroads {
    const char* Name;
    TCell Centre;
};

inline constexpr NamedCrossroads AllCrossroads[9] = {
    {"NW", {25, 20}}, {"N", {50, 20}},  {"NE", {75, 20}}, {"W", {25, 40}},  {"C", {50, 40}},
    {"E", {75, 40}},  {"SW", {25, 60}}, {"S", {50, 60}},  {"SE", {75, 60}},
};

// The four signal cells of a crossroads: southbound, northbound (the
// north/south pair), westbound, eastbound (the east/west pair).
inline std::array<TCell, 4> SignalCellsOf(TCell centre) {
    return {{
        {centre.X - 1, centre.Y - 2},
        {centre.X + 1, centre.Y + 2},
        {centre.X + 2, centre.Y - 1},
        {centre.X - 2, centre.Y + 1},
    }};
}

inline std::vector<TCell> AllSignalCells() {
    std::vector<TCell> cells;
    for (const NamedCrossroads& c : AllCrossroads) {
        for (TCell s : SignalCellsOf(c.Centre)) {
            cells.push_back(s);
        }
    }
    return cells;
}

inline bool IsSignalCell(TCell c) {
    for (TCell s : AllSignalCells()) {
        if (s == c) {
            return true;
        }
    }
    return false;
}

// Rows 19-21, 39-41, 59-61 and columns 24-26, 49-51, 74-76.
inline bool OnRoad(std::int32_t x, std::int32_t y) {
    for (std::int32_t centre : {20, 40, 60}) {
        if (y >= centre - 1 && y <= centre + 1) {
            return true;
        }
    }
    for (std::int32_t centre : {25, 50, 75}) {
        if (x >= centre - 1 && x <= centre + 1) {
            return true;
        }
    }
    return false;
}

} // namespace worldtest

// Lets gtest print cells and slots in failure messages.
namespace traffic {
inline void PrintTo(const TCell& c, std::ostream* os) {
    *os << "(" << c.X << "," << c.Y << ")";
}
} // namespace traffic
