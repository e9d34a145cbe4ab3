// Setup: the scenario's roads, start vehicles and signals, written over the
// world it is given. It resets nothing it does not write: VehicleCount, the
// added vehicles, the signal clock and the lights off the signal cells all
// survive. Written once for every form and scenario (GridWorld.h): the
// window's world gets its six roads, its 45 start vehicles and its 36
// signals; a scenario's, its rows and columns of roads and a signal on every
// lane into every crossroads, the start lights a checkerboard as the
// window's (a crossroads whose row and column sum to an even number lets
// east/west traffic go).
#pragma once

#include "GridWorld.h"
#include "WorldState.h"

#include <cstdint>

namespace traffic {

// Lays the roads, places the 45 start vehicles (the window's scenario
// only), then the signals.
void SetupWorld(TWorld& world);
void SetupWorld(TGridWorld& world);

namespace setup {

// The window's 45 start vehicles, slot by slot.
void PlaceStartVehicles(TWorld& world);
void PlaceStartVehicles(TGridWorld& world);

template <class World>
void LayRoads(World& world) {
    const TScenario& s = ScenarioOf(world);
    const std::int32_t width = WidthOf(world);
    const std::int32_t height = HeightOf(world);
    for (std::int32_t r = 0; r < s.Rows; ++r) {
        const std::int32_t cy = (r + 1) * s.RowSpacing;
        for (std::int32_t y = cy - 1; y <= cy + 1; ++y) {
            for (std::int32_t x = 0; x < width; ++x) {
                CellOf(world, x, y) = cellRoad;
            }
        }
    }
    for (std::int32_t c = 0; c < s.Columns; ++c) {
        const std::int32_t cx = (c + 1) * s.ColumnSpacing;
        for (std::int32_t x = cx - 1; x <= cx + 1; ++x) {
            for (std::int32_t y = 0; y < height; ++y) {
                CellOf(world, x, y) = cellRoad;
            }
        }
    }
}

template <class World>
void PlaceSignals(World& world) {
    const TScenario& s = ScenarioOf(world);
    for (std::int32_t c = 0; c < s.CrossroadsCount(); ++c) {
        const bool northSouthGreen = (c / s.Columns + c % s.Columns) % 2 == 1;
        for (std::int32_t k = 0; k < SignalsPerCrossroads; ++k) {
            const TCell cell = SignalCell(s.Centre(c), k);
            CellOf(world, cell.X, cell.Y) = cellSignal;
            SetLight(world, cell.X, cell.Y, k < 2 ? northSouthGreen : !northSouthGreen);
        }
    }
}

template <class World>
void Setup(World& world) {
    LayRoads(world);
    if (ScenarioOf(world).StartVehicles) {
        PlaceStartVehicles(world);
    }
    PlaceSignals(world);
}

} // namespace setup

} // namespace traffic
