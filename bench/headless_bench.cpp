// The headless driver: what a pass costs with the measures, a trace and an
// approaches file, each against an untraced pass of the same run; and its
// memory: the history plot draws from at up to a hundred million traced
// passes, and the checked form of a long script, each beside the size an
// unbounded history or script would take.
#include "ScenarioSetup.h"
#include "Script.h"
#include "ScriptRunner.h"
#include "Trace.h"
#include "TraceHistory.h"
#include "VehicleEntry.h"
#include "WorldPass.h"
#include "WorldReset.h"
#include "WorldState.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace traffic;
using namespace traffic::script;

// The world of every case, in static storage as the driver's.
constinit TWorld TheWorld;

// --- The cost of a pass ------------------------------------------------------------

enum class World { Setup, FullTable };
enum class Mode { Untraced, Measured, Traced, TracedWithApproaches };

const char* NameOf(World world) {
    return world == World::Setup ? "Setup scenario (45 vehicles)" : "full table (195 vehicles)";
}

const char* NameOf(Mode mode) {
    switch (mode) {
    case Mode::Untraced:
        return "untraced";
    case Mode::Measured:
        return "measured";
    case Mode::Traced:
        return "trace";
    default:
        return "trace + approaches";
    }
}

// Setup, then Adds in turn with a pass after each so the entry cells clear,
// until every slot is handed out.
void Prepare(World world) {
    ResetWorldToLoadState(TheWorld);
    SetupWorld(TheWorld);
    if (world == World::FullTable) {
        void (*const adds[])(traffic::TWorld&) = {AddEastbound, AddWestbound, AddNorthbound,
                                                  AddSouthbound};
        for (int i = 0; TheWorld.VehicleCount < MaxVehicles; ++i) {
            adds[i % 4](TheWorld);
            StepWorld(TheWorld);
        }
    }
}

std::string ScratchFolder() {
    static const std::string folder = [] {
        char name[] = "/tmp/trafficsim-bench-XXXXXX";
        return std::string(mkdtemp(name));
    }();
    return folder;
}

constexpr std::uint32_t PassesPerRun = 200000;
constexpr int Rounds = 5;

// Nanoseconds per pass of every run, by world and mode.
std::map<std::pair<World, Mode>, std::vector<double>> PassTimes;

// Nanoseconds per pass of one run of PassesPerRun passes, on a prepared
// world, by a runner that keeps what the mode needs.
double TimeRun(World world, Mode mode) {
    Prepare(world);
    std::ostringstream out;
    ScriptFiles files;
    files.OpenRows = OpenRowFile;
    ScriptRunner runner(TheWorld, out, files);
    std::string script = "tick 1\n"; // no command that needs measures
    if (mode != Mode::Untraced) {
        script = "stats\n";
        if (mode != Mode::Measured) {
            script += "trace " + ScratchFolder() + "/t.csv\n";
        }
        if (mode == Mode::TracedWithApproaches) {
            script += "approaches " + ScratchFolder() + "/a.csv\n";
        }
    }
    const ParsedScript parsed = ParseScript(script);
    runner.Prepare(parsed);
    for (const Command& command : parsed.Commands) {
        if (!std::holds_alternative<TickCommand>(command.What)) {
            runner.Run(command.What);
        }
    }
    const auto start = std::chrono::steady_clock::now();
    runner.Run(TickCommand{PassesPerRun});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    runner.Finish();
    return std::chrono::duration<double, std::nano>(elapsed).count() / PassesPerRun;
}

// The modes take turns, round after round, so that whatever else the
// machine does falls on all of them alike; each figure is a median.
void BM_PassCosts(benchmark::State& state) {
    for (auto _ : state) {
        for (int round = 0; round < Rounds; ++round) {
            for (const World world : {World::Setup, World::FullTable}) {
                for (const Mode mode :
                     {Mode::Untraced, Mode::Measured, Mode::Traced, Mode::TracedWithApproaches}) {
                    PassTimes[{world, mode}].push_back(TimeRun(world, mode));
                }
            }
        }
    }
}
BENCHMARK(BM_PassCosts)->Iterations(1)->Unit(benchmark::kMillisecond);

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void PrintPassSummary() {
    if (PassTimes.empty()) {
        return;
    }
    for (const World world : {World::Setup, World::FullTable}) {
        const double untraced = Median(PassTimes[{world, Mode::Untraced}]);
        std::printf("measures: %s: untraced pass %.3f us\n", NameOf(world), untraced / 1000);
        const std::pair<Mode, const char*> targets[] = {
            {Mode::Measured, "at most 2.0: the measures cost at most one untraced pass"},
            {Mode::Traced, "at most 2.5"},
            {Mode::TracedWithApproaches, "at most 5.0"},
        };
        for (const auto& [mode, target] : targets) {
            const double time = Median(PassTimes[{world, mode}]);
            std::printf("measures: %s: %s pass %.3f us, %.2f x untraced (target %s)\n",
                        NameOf(world), NameOf(mode), time / 1000, time / untraced, target);
        }
    }
}

// --- Memory -------------------------------------------------------------------------------

// Bytes per pass the history kept before it had a bound: two counts.
constexpr double UnboundedBytesPerPass = 2.0;

void BM_HistoryMemory(benchmark::State& state) {
    const auto passes = static_cast<std::uint64_t>(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        TraceHistory history;
        for (std::uint64_t tick = 1; tick <= passes; ++tick) {
            const float values[2] = {static_cast<float>(tick % 50), static_cast<float>(tick % 7)};
            history.Add(tick, values);
        }
        bytes = history.MemoryBytes();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["history_KiB"] = static_cast<double>(bytes) / 1024.0;
    state.counters["unbounded_KiB"] = UnboundedBytesPerPass * static_cast<double>(passes) / 1024.0;
    std::printf("memory: history after %llu traced passes: %.0f KiB (target under 1024 KiB)\n",
                static_cast<unsigned long long>(passes), static_cast<double>(bytes) / 1024.0);
}
BENCHMARK(BM_HistoryMemory)
    ->Arg(1'000'000)
    ->Arg(100'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A script of 100 MB of one line repeated, and the bytes its checked
// commands keep against the bytes of its text.
void BM_ScriptMemory(benchmark::State& state, std::string line) {
    const std::size_t targetBytes = 100'000'000;
    std::string text;
    text.reserve(targetBytes + line.size());
    while (text.size() < targetBytes) {
        text += line;
    }
    std::size_t kept = 0;
    for (auto _ : state) {
        const ParsedScript script = ParseScript(text);
        kept = script.Commands.MemoryBytes();
        benchmark::DoNotOptimize(kept);
    }
    const double ratio = static_cast<double>(kept) / static_cast<double>(text.size());
    state.counters["kept_per_script_byte"] = ratio;
    std::string shown;
    for (const char c : line) {
        shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    std::printf("memory: checked script of %zu MB of '%s': %.3f bytes kept per script byte\n",
                text.size() / 1'000'000, shown.c_str(), ratio);
}
BENCHMARK_CAPTURE(BM_ScriptMemory, toggles, std::string("toggle C\n"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScriptMemory, alternating, std::string("toggle C\ntick\n"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintPassSummary();
    const std::string folder = ScratchFolder();
    std::remove((folder + "/t.csv").c_str());
    std::remove((folder + "/a.csv").c_str());
    rmdir(folder.c_str());
    return 0;
}
