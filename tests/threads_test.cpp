// Many worlds in threads of one process, as the Python package runs them:
// scripts that trace, draw and plot on worlds of their own at the same
// moment, and steps of many environments from several threads at once. Each
// must give exactly what it gives alone; the thread sanitizer build runs
// these to find what the threads share by accident.
#include "DiskFiles.h"
#include "EnvStep.h"
#include "ScratchFolder.h"
#include "Script.h"
#include "StepArrays.h"
#include "WorldBox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace traffic;
using traffic::worlds::WorldBox;

// The files of scripts, as the Python package keeps them: one for the
// process, never destroyed, since the Qt application a plot makes must
// outlive every thread that draws.
script::DiskFiles& Files() {
    static auto* const files = new script::DiskFiles;
    return *files;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file under `folder`, by name, with its bytes.
std::vector<std::pair<std::string, std::string>> FilesIn(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.emplace_back(std::filesystem::relative(entry.path(), folder).string(),
                               ReadAll(entry.path().string()));
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Script k: its own traffic, a trace and an approaches file, a map, frames,
// a plot and a heatmap, all into `folder`.
std::string ScriptOf(int k, const std::string& folder) {
    std::ostringstream text;
    text << "setup\n";
    for (int i = 0; i < k; ++i) {
        text << "add " << (i % 2 == 0 ? "east" : "north") << "\n";
    }
    text << "trace " << folder << "/trace.csv\n"
         << "approaches " << folder << "/approaches.csv\n"
         << "tick " << 200 + 37 * k << "\n"
         << "toggle C\n"
         << "png " << folder << "/map.png\n"
         << "frames " << folder << "/film 2\n"
         << "plot " << folder << "/plot.png\n"
         << "heatmap " << folder << "/heat.png\n"
         << "summary\n"
         << "stats\n";
    return text.str();
}

struct ScriptRun {
    std::string Printed;
    std::vector<std::pair<std::string, std::string>> Written;
};

ScriptRun RunScriptInto(int k, const std::string& folder) {
    std::filesystem::create_directories(folder);
    WorldBox box(true);
    std::ostringstream out;
    const auto end = worlds::RunScript(box, script::ParseScript(ScriptOf(k, folder)), out,
                                       Files().Hooks(), [] { return false; });
    EXPECT_EQ(end.How, worlds::ScriptEnd::Finished) << end.Failure;
    return {out.str(), FilesIn(folder)};
}

// Several scripts at once, from their first command, the first plot and
// the first heatmap of the process among them: each prints and writes what
// it does alone.
TEST(WorldsInThreads, ScriptsWithTracesAndImagesAtOnceAreEachAsAlone) {
    constexpr int Scripts = 4;
    ScratchFolder scratch;
    std::vector<ScriptRun> together(Scripts);
    {
        std::latch start(Scripts);
        std::vector<std::jthread> threads;
        for (int k = 0; k < Scripts; ++k) {
            threads.emplace_back([&, k] {
                start.arrive_and_wait();
                together[k] = RunScriptInto(k, scratch / ("together-" + std::to_string(k)));
            });
        }
    }
    for (int k = 0; k < Scripts; ++k) {
        const ScriptRun alone = RunScriptInto(k, scratch / ("alone-" + std::to_string(k)));
        EXPECT_EQ(together[k].Printed, alone.Printed) << "script " << k;
        ASSERT_EQ(together[k].Written.size(), alone.Written.size()) << "script " << k;
        for (std::size_t f = 0; f < alone.Written.size(); ++f) {
            EXPECT_EQ(together[k].Written[f].first, alone.Written[f].first);
            EXPECT_TRUE(together[k].Written[f].second == alone.Written[f].second)
                << "script " << k << ", " << alone.Written[f].first;
        }
    }
}

// Vector steps from several threads at once, each spread over two threads
// of its own, beside a thread that ticks worlds of its own and reads the
// others' between their rounds: each step equals the same step alone.
TEST(WorldsInThreads, VectorStepsFromSeveralThreadsAreEachAsAlone) {
    constexpr int Callers = 3;
    constexpr std::int64_t N = 24, Passes = 700;
    std::vector<std::unique_ptr<StepArrays>> together, alone;
    for (int c = 0; c < Callers; ++c) {
        together.push_back(std::make_unique<StepArrays>(N, Passes, 100 + c, 3));
        alone.push_back(std::make_unique<StepArrays>(N, Passes, 100 + c, 3));
    }
    WorldBox ticked(true);
    ticked.Setup();
    {
        std::latch start(Callers + 1);
        std::vector<std::jthread> threads;
        for (int c = 0; c < Callers; ++c) {
            threads.emplace_back([&, c] {
                start.arrive_and_wait();
                // Between rounds, read another caller's worlds, as a signal
                // handler may.
                const StepArrays& other = *together[(c + 1) % Callers];
                const worlds::Interrupt readOthers = [&other] {
                    for (const auto& box : other.Boxes) {
                        const std::lock_guard lock(box->Mutex);
                        volatile std::int32_t count = box->World.VehicleCount;
                        (void)count;
                    }
                    return false;
                };
                EXPECT_TRUE(env::StepMany(together[c]->Batch, 2, readOthers, 2000));
            });
        }
        threads.emplace_back([&] {
            start.arrive_and_wait();
            EXPECT_TRUE(worlds::Tick(ticked, 20'000, [] { return false; }));
        });
    }
    for (int c = 0; c < Callers; ++c) {
        ASSERT_TRUE(env::StepMany(alone[c]->Batch, 1, {}));
        EXPECT_TRUE(*together[c] == *alone[c]) << "caller " << c;
    }
    EXPECT_EQ(ticked.Measures->Totals().Passes, 20'000u);
}

// Two calls that share worlds take turns on each: every shared world gets
// both steps, whole.
TEST(WorldsInThreads, VectorStepsSharingWorldsGiveEachWorldBothSteps) {
    constexpr std::int64_t N = 16, Passes = 500;
    StepArrays first(N, Passes, 7), second(N, Passes, 7);
    // The second call steps the first call's worlds.
    second.Batch.Worlds = first.Batch.Worlds;
    {
        std::latch start(2);
        std::jthread a([&] {
            start.arrive_and_wait();
            env::StepMany(first.Batch, 2, {}, 500);
        });
        std::jthread b([&] {
            start.arrive_and_wait();
            env::StepMany(second.Batch, 2, {}, 500);
        });
    }
    for (std::int64_t i = 0; i < N; ++i) {
        const WorldBox& box = *first.Boxes[i];
        // Every pass of both steps ran: the clock went on by twice the
        // passes (Setup leaves it at 0).
        EXPECT_EQ(box.World.SignalTicks, (2 * Passes) % DefaultSignalInterval) << "world " << i;
    }
}

} // namespace
