// The map drawing of one pass of a realistic run (Setup, then passes with
// Adds and crossroads flips): the loop's renderer, which draws what changed,
// against a full redraw of the same canvas, and both against a reference
// renderer that draws the whole map the straightforward way, with a painter
// setting pen and brush and drawing a rectangle per cell. The ratios of
// their times are reported after the run.
//
// Only the drawing is timed: each iteration moves the world on by a pass
// first, outside the clock.
#include "Canvas.h"
#include "MapRenderer.h"
#include "ScenarioSetup.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "WorldPass.h"
#include "WorldReset.h"
#include "WorldState.h"

#include <QImage>
#include <QPainter>

#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

namespace {

using namespace traffic;

// The world of every case, in static storage as the application's.
constinit TWorld World;

// The paint box's size; the map takes its top-left 500 x 400.
constexpr int BoxWidth = 737;
constexpr int BoxHeight = 553;

QColor ReferenceColour(std::int32_t code) {
    switch (code) {
    case cellGrass:
        return QColor(0, 128, 0);
    case cellVehicle:
        return QColor(166, 202, 240);
    default:
        return QColor(128, 128, 128);
    }
}

void ReferenceDraw(QPainter& painter) {
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            const std::int32_t code = World.TrafficGrid[x][y];
            if (code < cellGrass || code > cellSignal) {
                continue;
            }
            const QColor colour = ReferenceColour(code);
            painter.setPen(colour);
            painter.setBrush(colour);
            // A one-pixel pen outlines x..x+4, so the square covers 5 x 5.
            painter.drawRect(CellPixels * x, CellPixels * y, CellPixels - 1, CellPixels - 1);
        }
    }
}

// One pass of the run: an Add every 7 passes while slots last, a crossroads
// flipped every 23, a fresh Setup every 5,000.
void NextPass(std::uint64_t pass) {
    void (*const adds[])(TWorld&) = {AddEastbound, AddWestbound, AddNorthbound, AddSouthbound};
    if (pass % 5000 == 0) {
        ResetWorldToLoadState(World);
        SetupWorld(World);
    }
    if (pass % 7 == 0) {
        adds[(pass / 7) % 4](World);
    }
    if (pass % 23 == 0) {
        const TCell centre = Crossroads[(pass / 23) % 9].Centre;
        ToggleIntersection(World, centre.X, centre.Y);
    }
    StepWorld(World);
}

template <class Draw>
void TimeDrawingOfPasses(benchmark::State& state, Draw draw) {
    using Clock = std::chrono::steady_clock;
    traffic::platform::TCanvas canvas(BoxWidth, BoxHeight);
    std::uint64_t pass = 0;
    // Past the start, where the first drawing and the filling of the table
    // would be over-represented.
    for (; pass < 1000; ++pass) {
        NextPass(pass);
        draw(canvas);
        canvas.TakeDrawnRegion();
    }
    for (auto _ : state) {
        NextPass(pass++);
        const Clock::time_point start = Clock::now();
        draw(canvas);
        benchmark::DoNotOptimize(canvas.TakeDrawnRegion());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void BM_DrawPassChanges(benchmark::State& state) {
    traffic::render::TMapRenderer renderer;
    TimeDrawingOfPasses(state,
                        [&](traffic::platform::TCanvas& canvas) { renderer.Draw(World, canvas); });
}
BENCHMARK(BM_DrawPassChanges)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_DrawPassFull(benchmark::State& state) {
    TimeDrawingOfPasses(
        state, [](traffic::platform::TCanvas& canvas) { traffic::render::DrawMap(World, canvas); });
}
BENCHMARK(BM_DrawPassFull)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_DrawWorldPainterReference(benchmark::State& state) {
    ResetWorldToLoadState(World);
    SetupWorld(World);
    QImage image(BoxWidth, BoxHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    for (auto _ : state) {
        QPainter painter(&image);
        ReferenceDraw(painter);
    }
}
BENCHMARK(BM_DrawWorldPainterReference)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto changes = reporter.times.find("BM_DrawPassChanges");
    const auto full = reporter.times.find("BM_DrawPassFull");
    const auto painter = reporter.times.find("BM_DrawWorldPainterReference");
    if (changes != reporter.times.end() && full != reporter.times.end() &&
        painter != reporter.times.end()) {
        std::printf("\ndraw: changes %.2f us, full redraw %.1f us, painter reference %.1f us; "
                    "full/changes %.1fx, painter/changes %.0fx\n",
                    changes->second, full->second, painter->second, full->second / changes->second,
                    painter->second / changes->second);
    }
    benchmark::Shutdown();
    return 0;
}
