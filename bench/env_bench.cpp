// The environments' step: one pass counting what it leaves waiting (what
// every environment step runs) on full tables, hot and cold (Fleet); and one call of the vector
// step of 64 worlds with one pass each, on one thread and on two, against the same passes done one
// after the other: what a call costs beyond its passes.
#include "EnvStep.h"
#include "Measures.h"
#include "ScenarioSetup.h"
#include "VehicleEntry.h"
#include "WorldBox.h"
#include "WorldPass.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace traffic;

// Setup, then an Add at a random edge every few passes, as an environment's
// arrivals fill its world, until every slot is handed out, and a thousand
// passes more: a full table whose traffic has spread along every road, as
// an environment's worlds spend most of their episodes. Each world of a
// bench its own, as an environment's are: a processor that saw one world's
// pass would otherwise guess the next world's branches right.
void FillTable(TWorld& world, std::uint32_t seed) {
    std::mt19937 random(seed);
    SetupWorld(world);
    while (world.VehicleCount < MaxVehicles) {
        EntryDirections[random() % 4].Add(world);
        for (std::uint32_t pass = random() % 8; pass-- > 0;) {
            StepWorld(world);
        }
    }
    for (int pass = 0; pass < 1000; ++pass) {
        StepWorld(world);
    }
}

std::vector<std::unique_ptr<boxes::WorldBox>> FullWorlds(int n) {
    std::vector<std::unique_ptr<boxes::WorldBox>> boxes;
    for (int i = 0; i < n; ++i) {
        boxes.push_back(std::make_unique<boxes::WorldBox>());
        FillTable(boxes.back()->Full(), static_cast<std::uint32_t>(i + 1));
    }
    return boxes;
}

// 64 worlds of full tables, each brought back to where it started every
// Cycle passes, so that every case steps the same traffic: a full table a
// few hundred passes on, before it jams for good. Hot, a world takes its
// whole cycle before the next one has its turn; cold, the worlds take
// turns pass by pass (4 MB, past the core's own caches, as a vector
// environment of 64 steps them). Cold over 1,024 worlds, 68 MB, is past
// every cache.
class Fleet {
public:
    static constexpr int Cycle = 400;

    // The boxes keep no compact form: each world stays where Full() gives it.
    Fleet(int n, bool hot) : Boxes(FullWorlds(n)), Passes(n, 0), Hot(hot) {
        for (const auto& box : Boxes) {
            Worlds.push_back(&box->Full());
            Starts.push_back(box->Full());
        }
    }

    TWorld& Next() {
        const std::size_t i = Turn;
        if (++Passes[i] == Cycle) {
            Passes[i] = 0;
            *Worlds[i] = Starts[i];
        }
        if (!Hot || Passes[i] == 0) {
            Turn = (Turn + 1) % Boxes.size();
        }
        return *Worlds[i];
    }

private:
    std::vector<std::unique_ptr<boxes::WorldBox>> Boxes;
    std::vector<TWorld*> Worlds;
    std::vector<TWorld> Starts;
    std::vector<int> Passes;
    bool Hot;
    std::size_t Turn = 0;
};

void BM_QueuePassHot(benchmark::State& state) {
    Fleet fleet(64, true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(measures::StepCountingQueues(fleet.Next()));
    }
}
BENCHMARK(BM_QueuePassHot);

void BM_QueuePassCold(benchmark::State& state) {
    Fleet fleet(static_cast<int>(state.range(0)), false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(measures::StepCountingQueues(fleet.Next()));
    }
}
BENCHMARK(BM_QueuePassCold)->Arg(64)->Arg(1024);

// One call of the vector step, 64 worlds, one pass each, no arrivals.
void VectorCall(benchmark::State& state, int threads) {
    constexpr std::int64_t n = 64;
    auto boxes = FullWorlds(n);
    std::vector<std::uint8_t> active(n, 1), actions(n * env::CrossroadsCount, 0);
    std::vector<std::int32_t> arrivals(n * env::EdgeCount, 0),
        observations(n * env::ObservationSize);
    std::vector<std::int64_t> cursors(n, 0), queued(n * env::ApproachCount),
        counts(env::CountRows * n);
    std::vector<boxes::WorldBox*> worlds;
    for (auto& box : boxes) {
        worlds.push_back(box.get());
    }
    env::Batch batch;
    batch.Worlds = worlds;
    batch.Active = active.data();
    batch.Actions = actions.data();
    batch.Arrivals = arrivals.data();
    batch.Block = 1;
    batch.Cursors = cursors.data();
    batch.Passes = 1;
    batch.Observations = observations.data();
    batch.Queued = queued.data();
    batch.Counts = counts.data();
    for (auto _ : state) {
        std::fill(cursors.begin(), cursors.end(), 0);
        env::StepBatch(batch, threads, {});
        benchmark::ClobberMemory();
    }
}

void BM_VectorCallOneThread(benchmark::State& state) {
    VectorCall(state, 1);
}
BENCHMARK(BM_VectorCallOneThread)->UseRealTime();

void BM_VectorCallTwoThreads(benchmark::State& state) {
    VectorCall(state, 2);
}
BENCHMARK(BM_VectorCallTwoThreads)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.times;
    if (t.contains("BM_QueuePassHot") && t.contains("BM_QueuePassCold")) {
        std::printf("\nenv: counting pass on a full table, hot %.3f us, cold %.3f us (64 worlds)\n",
                    t.at("BM_QueuePassHot") / 1000, t.at("BM_QueuePassCold/64") / 1000);
    }
    if (t.contains("BM_VectorCallOneThread") && t.contains("BM_VectorCallTwoThreads")) {
        std::printf("env: a call of the vector step, 64 worlds, one pass: 1 thread %.1f us, "
                    "2 threads %.1f us\n",
                    t.at("BM_VectorCallOneThread") / 1000, t.at("BM_VectorCallTwoThreads") / 1000);
    }
    benchmark::Shutdown();
    return 0;
}
