#include "SimulationLoop.h"

#include "Application.h"
#include "MapRenderer.h"
#include "Pause.h"
#include "WorldPass.h"
#include "WorldState.h"

namespace traffic::ui {

constinit traffic::TWorld TheWorld;

namespace {

int activeLoops = 0;
// Every pass draws on the window's canvas, so one renderer keeps the record
// of what that canvas shows.
traffic::render::TMapRenderer renderer;
std::uint64_t passesRun = 0;

// Keeps the depth right when an error leaves a pass.
struct LoopDepth {
    LoopDepth() { ++activeLoops; }
    ~LoopDepth() { --activeLoops; }
    LoopDepth(const LoopDepth&) = delete;
    LoopDepth& operator=(const LoopDepth&) = delete;
};

} // namespace

void RunSimulation() {
    if (activeLoops >= MaxActiveLoops) {
        return;
    }
    const LoopDepth depth;
    TheWorld.StopRequested = false;
    while (!TheWorld.StopRequested) {
        traffic::platform::Application->ProcessMessages();
        traffic::platform::Pause(10);
        DrawWorld();
        traffic::StepWorld(TheWorld);
        ++passesRun;
    }
}

void RequestStop() {
    TheWorld.StopRequested = true;
}

void DrawWorld() {
    renderer.Draw(TheWorld, MapCanvas());
}

int ActiveLoops() {
    return activeLoops;
}
std::uint64_t PassesRun() {
    return passesRun;
}

} // namespace traffic::ui
