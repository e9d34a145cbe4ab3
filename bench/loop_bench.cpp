// The real tick loop in the real window: Setup and Run pressed as a user
// would, passes timed from one message step to the next, stopped by a queued
// Stop. In the same run the plain 10 ms pause is timed alone, so the loop's
// overhead shows as a ratio that machine noise affects on both sides alike.
//
// A zero-interval timer fires once in every message step of the loop; it
// only reads the clock and the loop's pass counter, so the loop itself runs
// exactly as in the application.
#include "Application.h"
#include "Pause.h"
#include "RatioReporter.h"
#include "SimulationLoop.h"
#include "Unit1.h"
#include "WorldPass.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <QTimer>
#include <QtTest/QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Percentiles {
    double Median;
    double P95;
};

Percentiles PercentilesOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto at = [&](double q) { return values[static_cast<std::size_t>(q * (values.size() - 1))]; };
    return {at(0.5), at(0.95)};
}

// Resident and peak resident size of this process, in KiB.
struct Memory {
    long Rss = 0;
    long Peak = 0;
};

Memory ReadMemory() {
    std::ifstream status("/proc/self/status");
    Memory memory;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            memory.Rss = std::stol(line.substr(6));
        } else if (line.rfind("VmHWM:", 0) == 0) {
            memory.Peak = std::stol(line.substr(6));
        }
    }
    return memory;
}

// Runs the real loop for `passes` passes: Setup and Run clicked, Stop queued
// once enough passes have run. `onPass` sees the pass count at every message
// step. Returns the periods between message steps one pass apart, in ms;
// none when `keepPeriods` is false, so that the bench adds no memory of its
// own to the loop's.
template <class OnPass>
std::vector<double> RunLoop(std::uint64_t passes, OnPass onPass, bool keepPeriods = true) {
    traffic::platform::Application->CreateForm(Form1);
    Form1->show();
    QTest::mouseClick(Form1->Button1, Qt::LeftButton);

    std::vector<double> periods;
    if (keepPeriods) {
        periods.reserve(passes);
    }
    Clock::time_point last{};
    std::uint64_t lastPass = 0;
    const std::uint64_t first = traffic::ui::PassesRun();
    bool stopQueued = false;

    QTimer step;
    step.setInterval(0);
    QObject::connect(&step, &QTimer::timeout, [&] {
        const Clock::time_point now = Clock::now();
        const std::uint64_t pass = traffic::ui::PassesRun() - first;
        if (keepPeriods && pass == lastPass + 1 && pass > 1) {
            periods.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        }
        last = now;
        lastPass = pass;
        onPass(pass);
        if (pass >= passes && !stopQueued) {
            stopQueued = true;
            QMetaObject::invokeMethod(Form1->Button3, "click", Qt::QueuedConnection);
        }
    });
    step.start();
    QTest::mouseClick(Form1->Button2, Qt::LeftButton); // returns once the loop has ended
    step.stop();

    // Let the application's own message loop end the way a close does.
    Form1->close();
    traffic::platform::Application->Run();
    return periods;
}

void BM_PlainPause(benchmark::State& state) {
    std::vector<double> pauses;
    for (auto _ : state) {
        for (int i = 0; i < 600; ++i) {
            const Clock::time_point start = Clock::now();
            traffic::platform::Pause(10);
            pauses.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    }
    const Percentiles p = PercentilesOf(pauses);
    state.counters["median_ms"] = p.Median;
    state.counters["p95_ms"] = p.P95;
}
BENCHMARK(BM_PlainPause)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LoopPassPeriod(benchmark::State& state) {
    std::vector<double> periods;
    for (auto _ : state) {
        periods = RunLoop(600, [](std::uint64_t) {});
    }
    const Percentiles p = PercentilesOf(periods);
    state.counters["median_ms"] = p.Median;
    state.counters["p95_ms"] = p.P95;
    state.counters["passes"] = static_cast<double>(periods.size() + 1);
}
BENCHMARK(BM_LoopPassPeriod)->Iterations(1)->Unit(benchmark::kMillisecond);

// The loop's own work per pass without its pause: the message step (with
// the repaint and the flush to the screen), the drawing and the world pass,
// as RunSimulation does them. Many passes in a row, so the cost stands out
// of the timer noise that dominates a paused pass.
void BM_PassWork(benchmark::State& state) {
    traffic::platform::Application->CreateForm(Form1);
    Form1->show();
    QTest::mouseClick(Form1->Button1, Qt::LeftButton);
    traffic::platform::Application->ProcessMessages();
    for (int i = 0; i < 1000; ++i) { // into a steady state, as in a running loop
        traffic::platform::Application->ProcessMessages();
        traffic::ui::DrawWorld();
        traffic::StepWorld(traffic::ui::TheWorld);
    }
    for (auto _ : state) {
        traffic::platform::Application->ProcessMessages();
        traffic::ui::DrawWorld();
        traffic::StepWorld(traffic::ui::TheWorld);
    }
    Form1->close();
    traffic::platform::Application->Run();
}
BENCHMARK(BM_PassWork)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_LoopMemory(benchmark::State& state) {
    Memory at1000, at10000;
    for (auto _ : state) {
        RunLoop(
            10000,
            [&](std::uint64_t pass) {
                if (pass == 1000 && at1000.Rss == 0) {
                    at1000 = ReadMemory();
                } else if (pass == 10000 && at10000.Rss == 0) {
                    at10000 = ReadMemory();
                }
            },
            false);
    }
    state.counters["rss_1000_KiB"] = static_cast<double>(at1000.Rss);
    state.counters["rss_10000_KiB"] = static_cast<double>(at10000.Rss);
    state.counters["growth_KiB"] = static_cast<double>(at10000.Rss - at1000.Rss);
    state.counters["peak_KiB"] = static_cast<double>(ReadMemory().Peak);
}
BENCHMARK(BM_LoopMemory)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    traffic::platform::Application->Initialize();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto& v = reporter.counters;
    const double pause = v["BM_PlainPause.median_ms"];
    const double pauseP95 = v["BM_PlainPause.p95_ms"];
    const double median = v["BM_LoopPassPeriod.median_ms"];
    const double p95 = v["BM_LoopPassPeriod.p95_ms"];
    if (pause > 0 && median > 0) {
        // Each percentile against the same percentile of the plain pause: a
        // busy machine delays the pause's slow passes as much as the loop's.
        std::printf("\nloop (%s): pass median %.3f ms, p95 %.3f ms; pause median %.3f ms, "
                    "p95 %.3f ms; median/pause %.3f, p95/pause p95 %.3f\n",
                    qPrintable(QGuiApplication::platformName()), median, p95, pause, pauseP95,
                    median / pause, p95 / pauseP95);
    }
    if (const auto work = reporter.times.find("BM_PassWork"); work != reporter.times.end()) {
        std::printf("loop (%s): a pass's own work without the pause %.1f us\n",
                    qPrintable(QGuiApplication::platformName()), work->second);
        // The same work after a 10 ms sleep, when the caches have gone cold:
        // what a paused pass takes beyond the plain pause.
        if (pause > 0 && median > 0) {
            const double cold = (median - pause) * 1000;
            std::printf("loop (%s): a paused pass's work (median pass less median pause) "
                        "%.0f us, %.1f x the work without the pause\n",
                        qPrintable(QGuiApplication::platformName()), cold, cold / work->second);
        }
    }
    if (v.count("BM_LoopMemory.peak_KiB") != 0) {
        std::printf("memory: peak %.0f KiB, resident at pass 1,000 %.0f KiB, at 10,000 %.0f KiB "
                    "(growth %.0f KiB)\n",
                    v["BM_LoopMemory.peak_KiB"], v["BM_LoopMemory.rss_1000_KiB"],
                    v["BM_LoopMemory.rss_10000_KiB"], v["BM_LoopMemory.growth_KiB"]);
    }
    benchmark::Shutdown();
    return 0;
}
