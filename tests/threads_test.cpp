// Many worlds in threads of one process, as the Python package runs them:
// scripts that trace, draw and plot on worlds of their own at the same
// moment, and steps of many environments from several threads at once. Each
// must give exactly what it gives alone; the thread sanitizer build runs
// these to find what the threads share by accident. The files beneath them
// too: two writers of one path at once, and a signal handler's flush while
// rows are appended.
#include "DiskFiles.h"
#include "EnvStep.h"
#include "LineFile.h"
#include "ScratchFolder.h"
#include "Script.h"
#include "SignalCleanup.h"
#include "StepArrays.h"
#include "WholeFile.h"
#include "WorldBox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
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

#include <pthread.h>

namespace {

using namespace traffic;
using traffic::boxes::WorldBox;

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
    const auto end = boxes::RunScript(box, script::ParseScript(ScriptOf(k, folder)), out,
                                      Files().Hooks(), [] { return false; });
    EXPECT_EQ(end.How, boxes::ScriptEnd::Finished) << end.Failure;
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
                const boxes::Interrupt readOthers = [&other] {
                    for (const auto& box : other.Boxes) {
                        const std::lock_guard lock(box->Mutex());
                        volatile std::int32_t count = box->Full().VehicleCount;
                        (void)count;
                    }
                    return false;
                };
                EXPECT_TRUE(env::StepBatch(together[c]->Batch, 2, readOthers, 2000));
            });
        }
        threads.emplace_back([&] {
            start.arrive_and_wait();
            EXPECT_TRUE(boxes::Tick(ticked, 20'000, [] { return false; }));
        });
    }
    for (int c = 0; c < Callers; ++c) {
        ASSERT_TRUE(env::StepBatch(alone[c]->Batch, 1, {}));
        EXPECT_TRUE(*together[c] == *alone[c]) << "caller " << c;
    }
    EXPECT_EQ(ticked.Measures()->Totals().Passes, 20'000u);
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
            env::StepBatch(first.Batch, 2, {}, 500);
        });
        std::jthread b([&] {
            start.arrive_and_wait();
            env::StepBatch(second.Batch, 2, {}, 500);
        });
    }
    for (std::int64_t i = 0; i < N; ++i) {
        const WorldBox& box = *first.Boxes[i];
        // Every pass of both steps ran: the clock went on by twice the
        // passes (Setup leaves it at 0).
        EXPECT_EQ(box.Full().SignalTicks, (2 * Passes) % DefaultSignalInterval) << "world " << i;
    }
}

// --- Line files ---------------------------------------------------------------------

using files::LineFile;
using files::OutputError;

// Rows first to last - 1 of writer k.
std::string RowsOf(int k, int first, int last) {
    std::string rows;
    char row[32];
    for (int i = first; i < last; ++i) {
        std::snprintf(row, sizeof row, "%d,%d\n", k, i);
        rows += row;
    }
    return rows;
}

// Two scripts start a trace of one path at the same moment, the file new or
// there already: one of them gets it and the other is refused, never both,
// whose rows would land on top of each other in one file. Whoever gets the
// file keeps it open until both have tried, so the two cannot simply take
// turns.
TEST(LineFilesInThreads, TwoTracesOfOnePathAtOnceOneIsRefused) {
    constexpr int Rounds = 300;
    ScratchFolder scratch;
    for (int round = 0; round < Rounds; ++round) {
        const std::string path = scratch / ("trace-" + std::to_string(round) + ".csv");
        if (round % 2 == 1) {
            std::ofstream(path) << "old\n";
        }
        bool opened[2] = {false, false};
        std::string refusal[2];
        {
            std::latch start(2), tried(2);
            std::vector<std::jthread> threads;
            for (int k = 0; k < 2; ++k) {
                threads.emplace_back([&, k] {
                    start.arrive_and_wait();
                    std::unique_ptr<LineFile> file;
                    try {
                        file = std::make_unique<LineFile>(path);
                        opened[k] = true;
                    } catch (const OutputError& error) {
                        refusal[k] = error.what();
                    }
                    tried.arrive_and_wait();
                    if (file) {
                        file->Append(RowsOf(k, 0, 100));
                        file->Close();
                    }
                });
            }
        }
        ASSERT_EQ(opened[0] + opened[1], 1) << "round " << round;
        const int winner = opened[0] ? 0 : 1;
        EXPECT_NE(refusal[1 - winner].find("already being written by another trace"),
                  std::string::npos)
            << refusal[1 - winner];
        ASSERT_EQ(ReadAll(path), RowsOf(winner, 0, 100)) << "round " << round;
    }
}

// An image written onto a path while a trace of it is being opened: either
// the image goes first and the trace empties it, or the image is refused. It
// never replaces the file once the trace has it, which would leave the
// trace's rows in a file no name leads to.
TEST(LineFilesInThreads, ImageWrittenAsATraceOpensNeverReplacesTheTrace) {
    constexpr int Rounds = 200;
    ScratchFolder scratch;
    for (int round = 0; round < Rounds; ++round) {
        const std::string path = scratch / ("both-" + std::to_string(round));
        std::ofstream(path) << "old\n";
        std::string refusal;
        {
            std::latch start(2), tried(2);
            std::jthread trace([&] {
                start.arrive_and_wait();
                LineFile file(path);
                tried.arrive_and_wait();
                file.Append(RowsOf(0, 0, 50));
                file.Close();
            });
            std::jthread image([&] {
                start.arrive_and_wait();
                try {
                    files::WriteWholeFile(path, "image\n");
                } catch (const OutputError& error) {
                    refusal = error.what();
                }
                tried.arrive_and_wait();
            });
        }
        if (!refusal.empty()) {
            EXPECT_NE(refusal.find("it is the file being traced"), std::string::npos) << refusal;
        }
        ASSERT_EQ(ReadAll(path), RowsOf(0, 0, 50)) << "round " << round;
    }
    // No temporary file is left of the images refused.
    for (const auto& entry : std::filesystem::directory_iterator(scratch.Path)) {
        EXPECT_EQ(entry.path().filename().string().find(files::TemporaryFileTag), std::string::npos)
            << entry.path();
    }
}

// Rows appended to files whose buffers a signal handler flushes, by
// FlushLineFilesOnSignal, again and again, and the run goes on each time.
// Each row reaches its file once, in order, whatever the handler
// interrupted. `flushing` is the thread the handler runs on.
void ExpectEachRowOnceWhileFlushing(
    const std::function<void(pthread_t appender, const std::atomic<bool>& done)>& flushing) {
    constexpr int Files = 4, Rows = 200'000;
    ScratchFolder scratch;
    for (int f = 0; f < Files; ++f) {
        const std::string path = scratch / ("rows-" + std::to_string(f) + ".csv");
        std::atomic<bool> done{false};
        {
            const pthread_t appender = pthread_self();
            std::jthread flusher([&] { flushing(appender, done); });
            LineFile file(path);
            // Rows one at a time and a few at once, with the owner's own
            // flushes among them.
            for (int i = 0; i < Rows; i += 1 + i % 3) {
                file.Append(RowsOf(f, i, std::min(i + 1 + i % 3, Rows)));
                if (i % 5000 == 0) {
                    file.Flush();
                }
            }
            file.Close();
            done.store(true);
        }
        const std::string text = ReadAll(path);
        const std::string expected = RowsOf(f, 0, Rows);
        ASSERT_EQ(text.size(), expected.size()) << "file " << f;
        ASSERT_TRUE(text == expected) << "file " << f;
    }
}

// The handler runs on another thread, at the same moment as the appends.
TEST(LineFilesInThreads, FlushOnAnotherThreadWritesEachRowOnce) {
    ExpectEachRowOnceWhileFlushing([](pthread_t, const std::atomic<bool>& done) {
        while (!done.load()) {
            files::FlushLineFilesOnSignal();
        }
    });
}

// The handler interrupts the appending thread itself, at any point of an
// append or of the owner's own write.
TEST(LineFilesInThreads, SignalOnTheAppendingThreadWritesEachRowOnce) {
    struct sigaction flush = {};
    struct sigaction previous = {};
    flush.sa_handler = [](int) { files::FlushLineFilesOnSignal(); };
    flush.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGUSR1, &flush, &previous), 0);
    ExpectEachRowOnceWhileFlushing([](pthread_t appender, const std::atomic<bool>& done) {
        while (!done.load()) {
            pthread_kill(appender, SIGUSR1);
            std::this_thread::yield();
        }
    });
    sigaction(SIGUSR1, &previous, nullptr);
}

// Images written in several threads while a signal handler removes the
// temporary files being written, by RemovePendingTemporaryFile, again and
// again, and the run goes on each time: a write whose temporary file went
// fails and says why; every other one leaves its image whole; no temporary
// file is left over, nor any other file removed.
TEST(LineFilesInThreads, ImagesWhileAHandlerRemovesTheirTemporaryFiles) {
    constexpr int Writers = 4, Writes = 30;
    ScratchFolder scratch;
    const std::string kept = scratch / "kept";
    std::ofstream(kept) << "kept\n";
    std::atomic<int> writing{Writers};
    std::vector<std::string> last(Writers);
    {
        std::vector<std::jthread> threads;
        for (int k = 0; k < Writers; ++k) {
            threads.emplace_back([&, k] {
                const std::string path = scratch / ("image-" + std::to_string(k));
                for (int i = 0; i < Writes; ++i) {
                    const std::string bytes = RowsOf(k, 0, 100 + i);
                    try {
                        files::WriteWholeFile(path, bytes);
                        last[k] = bytes;
                    } catch (const OutputError& error) {
                        EXPECT_NE(std::string(error.what()).find(std::strerror(ENOENT)),
                                  std::string::npos)
                            << error.what();
                    }
                }
                writing.fetch_sub(1);
            });
        }
        threads.emplace_back([&] {
            while (writing.load() > 0) {
                files::RemovePendingTemporaryFile();
            }
        });
    }
    for (int k = 0; k < Writers; ++k) {
        const std::string path = scratch / ("image-" + std::to_string(k));
        if (!last[k].empty()) {
            EXPECT_TRUE(ReadAll(path) == last[k]) << path;
        }
    }
    EXPECT_EQ(ReadAll(kept), "kept\n");
    for (const auto& entry : std::filesystem::directory_iterator(scratch.Path)) {
        EXPECT_EQ(entry.path().filename().string().find(files::TemporaryFileTag), std::string::npos)
            << entry.path();
    }
}

} // namespace
