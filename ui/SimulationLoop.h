// The tick loop. Each pass lets the window handle waiting input, pauses
// 10 ms, draws the map, moves every vehicle and advances the signal clock.
// StopRequested is tested only before a pass, so a Stop is followed by
// exactly one more tick. A Run while running nests another loop; one Stop
// ends them all, innermost first.
#pragma once

#include "Canvas.h"
#include "WorldState.h"

#include <cstdint>

namespace traffic::ui {

// The application's world, its only one: the window's buttons change it, the
// loop steps it and the map shows it. Static storage, so it is the fresh
// world before main runs.
extern traffic::TWorld TheWorld;

// Nested loops beyond this depth are refused: a further Run does nothing.
inline constexpr int MaxActiveLoops = 64;

void RunSimulation();
void RequestStop();

// Draws TheWorld's map on MapCanvas: only the cells that changed since the last
// pass drew there, which leaves the same picture as drawing them all.
void DrawWorld();

// The canvas the map is drawn on: the main form's paint box. The main form's
// unit supplies it; the loop knows nothing else of the form.
traffic::platform::TCanvas& MapCanvas();

// Loops currently active, and passes completed since the process started;
// read by tests and benchmarks, never by the loop itself.
int ActiveLoops();
std::uint64_t PassesRun();

} // namespace traffic::ui
