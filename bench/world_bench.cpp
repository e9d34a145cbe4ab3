// The world's own cost per tick: one pass (every slot stepped, then the
// signal clock) on the Setup scenario and on a full table, and the global
// flip of all 8,000 lights on its own. The full table's pass is set against
// the bare cost of touching what it must touch: every slot, and the cell
// under each vehicle, read and written back.
#include "ScenarioSetup.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "WorldPass.h"
#include "WorldReset.h"
#include "WorldState.h"

#include "FullTable.h"
#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace traffic;

// The world of every case, in static storage as the application's.
constinit TWorld World;

void BM_PassSetupScenario(benchmark::State& state) {
    ResetWorldToLoadState(World);
    SetupWorld(World);
    for (auto _ : state) {
        StepWorld(World);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PassSetupScenario);

void BM_PassFullTable(benchmark::State& state) {
    bench::FillTable(World);
    for (auto _ : state) {
        StepWorld(World);
        benchmark::ClobberMemory();
    }
    state.counters["vehicles"] = World.VehicleCount - FirstEntrySlot + StartVehicleCount;
}
BENCHMARK(BM_PassFullTable);

void BM_TouchSlotsAndCells(benchmark::State& state) {
    bench::FillTable(World);
    for (auto _ : state) {
        for (TVehicle& vehicle : World.Vehicles) {
            if (IsMovingHeading(vehicle.Heading)) {
                std::int32_t& cell = World.TrafficGrid[vehicle.X][vehicle.Y];
                cell = cell + vehicle.Heading - vehicle.Heading;
                benchmark::DoNotOptimize(cell);
            }
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TouchSlotsAndCells);

void BM_GlobalFlip(benchmark::State& state) {
    ResetWorldToLoadState(World);
    SetupWorld(World);
    for (auto _ : state) {
        World.SignalTicks = World.SignalInterval - 1; // the next advance flips everything
        AdvanceSignalClock(World);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GlobalFlip);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto pass = reporter.times.find("BM_PassFullTable");
    const auto touch = reporter.times.find("BM_TouchSlotsAndCells");
    if (pass != reporter.times.end() && touch != reporter.times.end()) {
        std::printf("\nworld: full-table pass %.3f us, touching slots and cells %.3f us, "
                    "pass/touch %.1fx\n",
                    pass->second / 1000, touch->second / 1000, pass->second / touch->second);
    }
    benchmark::Shutdown();
    return 0;
}
