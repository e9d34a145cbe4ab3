// The map drawing: the real canvas against a reference renderer that draws
// the same map the straightforward way, with a painter setting pen and brush
// and drawing a rectangle per cell. Both see the same world; the ratio of
// their times is reported after the run.
#include "Canvas.h"
#include "MapRenderer.h"
#include "ScenarioSetup.h"
#include "WorldState.h"

#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

using namespace traffic;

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
            const std::int32_t code = TrafficGrid[x][y];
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

void BM_DrawWorldCanvas(benchmark::State& state) {
    SetupWorld();
    platform::TCanvas canvas(BoxWidth, BoxHeight);
    for (auto _ : state) {
        ui::DrawMap(canvas);
        benchmark::DoNotOptimize(canvas.TakeDrawnArea());
    }
}
BENCHMARK(BM_DrawWorldCanvas)->Unit(benchmark::kMicrosecond);

void BM_DrawWorldPainterReference(benchmark::State& state) {
    SetupWorld();
    QImage image(BoxWidth, BoxHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    for (auto _ : state) {
        QPainter painter(&image);
        ReferenceDraw(painter);
    }
}
BENCHMARK(BM_DrawWorldPainterReference)->Unit(benchmark::kMicrosecond);

// Collects each benchmark's real time per iteration while printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                times[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> times; // in each run's own unit
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto canvas = reporter.times.find("BM_DrawWorldCanvas");
    const auto painter = reporter.times.find("BM_DrawWorldPainterReference");
    if (canvas != reporter.times.end() && painter != reporter.times.end()) {
        std::printf("\ndraw: canvas %.1f us, painter reference %.1f us, painter/canvas %.0fx\n",
                    canvas->second, painter->second, painter->second / canvas->second);
    }
    benchmark::Shutdown();
    return 0;
}
