#include "MapRenderer.h"

#include "WorldState.h"

#include <algorithm>
#include <cstring>

namespace traffic::render {

using namespace traffic;

namespace {

void DrawCell(traffic::platform::TCanvas& canvas, std::int32_t x, std::int32_t y,
              std::int32_t code) {
    canvas.Pen.Color = CellColour(code);
    canvas.Brush.Color = CellColour(code);
    canvas.Rectangle(CellPixels * x, CellPixels * y, CellPixels * x + CellPixels,
                     CellPixels * y + CellPixels);
}

} // namespace

QImage MapImage(const TWorld& world) {
    traffic::platform::TCanvas canvas(MapWidth, MapHeight);
    DrawMap(world, canvas);
    return canvas.Image();
}

void DrawMap(const TWorld& world, traffic::platform::TCanvas& canvas) {
    // Row by row: neighbouring squares share their pixel rows and the
    // canvas's band of rows.
    for (std::int32_t y = 0; y < GridHeight; ++y) {
        for (std::int32_t x = 0; x < GridWidth; ++x) {
            const std::int32_t code = world.TrafficGrid[x][y];
            if (IsDrawn(code)) {
                DrawCell(canvas, x, y, code);
            }
        }
    }
}

TMapRenderer::TMapRenderer() {
    Forget();
}

void TMapRenderer::Forget() {
    std::fill_n(&Shown[0][0], GridWidth * GridHeight, Unknown);
}

void TMapRenderer::Draw(const TWorld& world, traffic::platform::TCanvas& canvas) {
    const auto& grid = world.TrafficGrid;
    if (canvas.Id() != CanvasId || canvas.Revision() != CanvasRevision) {
        Forget();
        CanvasId = canvas.Id();
    }
    // A pass changes a few dozen cells: compare whole columns, then groups
    // of eight cells, at the speed of memory, and look at single cells only
    // in a group that differs.
    constexpr std::int32_t Group = 8;
    static_assert(GridHeight % Group == 0);
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        if (std::memcmp(grid[x], Shown[x], sizeof Shown[x]) == 0) {
            continue;
        }
        for (std::int32_t y0 = 0; y0 < GridHeight; y0 += Group) {
            if (std::memcmp(&grid[x][y0], &Shown[x][y0], Group * sizeof(std::int32_t)) == 0) {
                continue;
            }
            for (std::int32_t y = y0; y < y0 + Group; ++y) {
                const std::int32_t code = grid[x][y];
                // An undrawn code leaves the pixels, and so the record, as
                // they were.
                if (code != Shown[x][y] && IsDrawn(code)) {
                    DrawCell(canvas, x, y, code);
                    Shown[x][y] = code;
                }
            }
        }
    }
    CanvasRevision = canvas.Revision();
}

} // namespace traffic::render
