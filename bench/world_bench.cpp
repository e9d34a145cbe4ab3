// The world's own cost per tick: one pass (every slot stepped, then the
// signal clock) on the Setup scenario and on a full table, and the global
// flip of all 8,000 lights on its own.
#include "ScenarioSetup.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "WorldPass.h"
#include "WorldReset.h"
#include "WorldState.h"

#include <benchmark/benchmark.h>

namespace {

using namespace traffic;

// Setup, then Adds in turn with a pass after each so the entry cells clear,
// until every slot is handed out.
void FillTable() {
    ResetWorldToLoadState();
    SetupWorld();
    void (*const adds[])() = {AddEastbound, AddWestbound, AddNorthbound, AddSouthbound};
    for (int i = 0; VehicleCount < MaxVehicles; ++i) {
        adds[i % 4]();
        StepWorld();
    }
}

void BM_PassSetupScenario(benchmark::State& state) {
    ResetWorldToLoadState();
    SetupWorld();
    for (auto _ : state) {
        StepWorld();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PassSetupScenario);

void BM_PassFullTable(benchmark::State& state) {
    FillTable();
    for (auto _ : state) {
        StepWorld();
        benchmark::ClobberMemory();
    }
    state.counters["vehicles"] = VehicleCount - FirstEntrySlot + StartVehicleCount;
}
BENCHMARK(BM_PassFullTable);

void BM_GlobalFlip(benchmark::State& state) {
    ResetWorldToLoadState();
    SetupWorld();
    for (auto _ : state) {
        SignalTicks = SignalInterval - 1; // the next advance flips everything
        AdvanceSignalClock();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GlobalFlip);

} // namespace

BENCHMARK_MAIN();
