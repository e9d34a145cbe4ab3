// The headless driver's memory: the history plot draws from, at up to a
// hundred million traced passes, and the checked form of a long script, each
// beside the size that a history or script without bound would take.
#include "Script.h"
#include "Trace.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

using namespace traffic::script;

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

// A script of `lines` lines, as a driver would read it, and the bytes its
// checked commands keep against the bytes of its text.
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

BENCHMARK_MAIN();
