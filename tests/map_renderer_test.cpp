// The renderer that draws only what changed, against a full redraw of a
// canvas that went through the same history: long random runs of passes,
// Adds, flips, Setups, cells set to codes the map does not draw, rectangles
// drawn on the canvas by someone else, and canvases replaced. After every
// pass both canvases must hold the same pixels, and the area the canvas
// reports as drawn must cover every pixel the pass changed.
#include "Canvas.h"
#include "MapPixels.h"
#include "MapRenderer.h"
#include "ScenarioSetup.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "WorldPass.h"
#include "WorldState.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace traffic;

struct RunCase {
    const char* Name;
    unsigned Seed;
    int Passes;
    int Width, Height;
    // Chances per pass, in thousandths.
    int Setup;
    int UndrawnCode;
    int DrawnCode;
    int ForeignDrawing;
    int NewCanvas;
};

// Test names and messages show the case by its name.
void PrintTo(const RunCase& run, std::ostream* out) {
    *out << run.Name;
}

const RunCase Cases[] = {
    {"PassesAddsAndFlips", 1, 2000, 737, 553, 0, 0, 0, 0, 0},
    {"RepeatedSetups", 2, 2000, 737, 553, 20, 0, 0, 0, 0},
    {"UndrawnCodes", 3, 2000, 737, 553, 5, 150, 50, 0, 0},
    {"OthersDrawOnTheCanvas", 4, 1500, 737, 553, 5, 50, 0, 60, 0},
    {"CanvasReplaced", 5, 1500, 737, 553, 5, 50, 0, 20, 15},
    {"ExactlyTheMap", 6, 1000, 500, 400, 10, 80, 20, 30, 10},
    {"CanvasSmallerThanTheMap", 7, 1000, 123, 77, 10, 80, 20, 30, 10},
};

// Codes the map leaves undrawn, including the renderer's own marker for
// pixels it knows nothing of.
const std::int32_t UndrawnCodes[] = {-1, 4, 7, 1000000, INT32_MIN, INT32_MAX};

bool SamePixels(const QImage& a, const QImage& b) {
    return a.size() == b.size() && std::memcmp(a.constBits(), b.constBits(), a.sizeInBytes()) == 0;
}

// The first pixel where two images differ, as text.
std::string FirstDifference(const QImage& a, const QImage& b) {
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y)) {
                return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ")";
            }
        }
    }
    return "sizes differ";
}

// A pixel that changed and lies outside the reported area, as text; empty
// when there is none.
std::string ChangeOutside(const QImage& before, const QImage& after, const QRegion& area) {
    const auto rowBytes = static_cast<std::size_t>(after.width()) * 4;
    for (int y = 0; y < after.height(); ++y) {
        const auto* was = reinterpret_cast<const QRgb*>(before.constScanLine(y));
        const auto* is = reinterpret_cast<const QRgb*>(after.constScanLine(y));
        if (std::memcmp(was, is, rowBytes) == 0) {
            continue;
        }
        for (int x = 0; x < after.width(); ++x) {
            if (was[x] != is[x] && !area.contains(QPoint(x, y))) {
                return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ")";
            }
        }
    }
    return {};
}

class IncrementalDrawing : public testing::TestWithParam<RunCase> {};

TEST_P(IncrementalDrawing, EqualsAFullRedrawAfterEveryPass) {
    const RunCase& c = GetParam();
    std::mt19937 random(c.Seed);
    auto chance = [&](int perThousand) { return static_cast<int>(random() % 1000) < perThousand; };
    auto below = [&](int n) { return static_cast<std::int32_t>(random() % unsigned(n)); };
    void (*const adds[])(TWorld&) = {AddEastbound, AddWestbound, AddNorthbound, AddSouthbound};

    TWorld world;
    SetupWorld(world);
    traffic::render::TMapRenderer renderer;
    auto canvas = std::make_unique<traffic::platform::TCanvas>(c.Width, c.Height);
    auto reference = std::make_unique<traffic::platform::TCanvas>(c.Width, c.Height);

    for (int pass = 0; pass < c.Passes; ++pass) {
        if (chance(c.Setup)) {
            SetupWorld(world);
        }
        if (chance(250)) {
            adds[below(4)](world);
        }
        if (chance(100)) {
            const TCell centre = Crossroads[below(9)].Centre;
            ToggleIntersection(world, centre.X, centre.Y);
        }
        if (chance(c.UndrawnCode)) {
            world.TrafficGrid[below(GridWidth)][below(GridHeight)] = UndrawnCodes[below(6)];
        }
        if (chance(c.DrawnCode)) {
            // Vehicles may stand on it and leave it later; the world is not
            // asked to stay consistent here, only the picture.
            world.TrafficGrid[below(GridWidth)][below(GridHeight)] = below(4);
        }
        if (chance(c.ForeignDrawing)) {
            const int x = below(c.Width), y = below(c.Height);
            const int w = 1 + below(30), h = 1 + below(30);
            for (traffic::platform::TCanvas* target : {canvas.get(), reference.get()}) {
                target->Pen.Color = traffic::platform::clRed;
                target->Brush.Color = traffic::platform::clMaroon;
                target->Rectangle(x, y, x + w, y + h);
            }
        }
        if (chance(c.NewCanvas)) {
            canvas = std::make_unique<traffic::platform::TCanvas>(c.Width, c.Height);
            reference = std::make_unique<traffic::platform::TCanvas>(c.Width, c.Height);
        }
        canvas->TakeDrawnRegion();
        const QImage before = canvas->Image();

        renderer.Draw(world, *canvas);
        traffic::render::DrawMap(world, *reference);

        const QImage after = canvas->View();
        ASSERT_TRUE(SamePixels(after, reference->View()))
            << "pass " << pass << ": " << FirstDifference(after, reference->View());
        const std::string outside = ChangeOutside(before, after, canvas->TakeDrawnRegion());
        ASSERT_TRUE(outside.empty())
            << "pass " << pass << ": changed outside the area: " << outside;
        StepWorld(world);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, IncrementalDrawing, testing::ValuesIn(Cases),
                         [](const auto& info) { return std::string(info.param.Name); });

// A renderer moved to another canvas draws all of it, and back on the first
// one draws all of that again: it cannot know what happened there meanwhile.
TEST(IncrementalDrawingCanvases, EachCanvasGetsTheWholeMap) {
    TWorld world;
    SetupWorld(world);
    traffic::render::TMapRenderer renderer;
    traffic::platform::TCanvas first(500, 400), second(500, 400), reference(500, 400);
    renderer.Draw(world, first);
    StepWorld(world);
    renderer.Draw(world, second);
    traffic::render::DrawMap(world, reference);
    EXPECT_TRUE(SamePixels(second.Image(), reference.Image()));
    StepWorld(world);
    renderer.Draw(world, first);
    traffic::render::DrawMap(world, reference);
    EXPECT_TRUE(SamePixels(first.Image(), reference.Image()));
}

// An unchanged world draws nothing and reports no area.
TEST(IncrementalDrawingCanvases, NothingChangedDrawsNothing) {
    TWorld world;
    SetupWorld(world);
    traffic::render::TMapRenderer renderer;
    traffic::platform::TCanvas canvas(737, 553);
    renderer.Draw(world, canvas);
    EXPECT_FALSE(canvas.TakeDrawnRegion().isEmpty());
    const std::uint64_t revision = canvas.Revision();
    renderer.Draw(world, canvas);
    EXPECT_EQ(canvas.Revision(), revision);
    EXPECT_TRUE(canvas.TakeDrawnRegion().isEmpty());
}

// The standard-library painter, which builds without Qt use, against the
// canvas's full drawing of the map: the same pixels, transparent ones
// included, on random worlds with every code the map draws and some it does
// not, over long runs.
TEST(StandardLibraryPainter, DrawsThePixelsOfTheCanvas) {
    std::mt19937 random(29);
    const auto below = [&random](int n) { return static_cast<int>(random() % n); };
    void (*const adds[])(TWorld&) = {AddEastbound, AddWestbound, AddNorthbound, AddSouthbound};
    std::vector<std::uint32_t> pixels(std::size_t{traffic::render::MapWidth} *
                                      traffic::render::MapHeight);
    for (int run = 0; run < 12; ++run) {
        TWorld world;
        if (run > 0) {
            SetupWorld(world);
        }
        for (int pass = 0; pass < 400; ++pass) {
            if (below(4) == 0) {
                adds[below(4)](world);
            }
            if (below(10) == 0) {
                const TCell centre = Crossroads[below(9)].Centre;
                ToggleIntersection(world, centre.X, centre.Y);
            }
            if (run % 3 == 2 && below(3) == 0) {
                world.TrafficGrid[below(GridWidth)][below(GridHeight)] =
                    below(2) == 0 ? UndrawnCodes[below(6)] : below(4);
            }
            StepWorld(world);
            if (pass % 40 != 0) {
                continue;
            }
            const QImage drawn = traffic::render::MapImage(world);
            // Premultiplied or not, an opaque pixel and a transparent one
            // (0) are the same four bytes.
            traffic::render::DrawMapPixels(world, pixels);
            for (int y = 0; y < traffic::render::MapHeight; ++y) {
                const auto* row = reinterpret_cast<const QRgb*>(drawn.constScanLine(y));
                for (int x = 0; x < traffic::render::MapWidth; ++x) {
                    ASSERT_EQ(pixels[std::size_t{traffic::render::MapWidth} * y + x], row[x])
                        << "run " << run << ", pass " << pass << ", pixel (" << x << "," << y
                        << ")";
                }
            }
        }
    }
}

} // namespace
