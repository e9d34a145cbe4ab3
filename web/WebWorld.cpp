// The page's world: the window's one world, its commands, the loop's pass
// with the measures watching it, and the map drawn into pixels the page puts
// on its canvas. Exported to JavaScript by name (tw_...); everything else of
// the page (the loop, the controls) is in page.js.
#include "MapPixels.h"
#include "Measures.h"
#include "PassCost.h"
#include "ScenarioSetup.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "WorldDump.h"
#include "WorldPass.h"
#include "WorldReset.h"
#include "WorldState.h"

#include <emscripten/emscripten.h>

#include <cstdint>
#include <string>

namespace {

using namespace traffic;

constinit TWorld World;
measures::Observer Watch(World);
std::uint64_t Passes = 0;

// The map as the canvas wants it, RGBA row by row; transparent until a pass
// draws a cell there, so the page's black shows through, as the window's
// does. A cell holding a code the map does not draw keeps what was there.
std::uint8_t Pixels[traffic::render::MapHeight][traffic::render::MapWidth][4];
// The code each cell's pixels show; none at first.
constexpr std::int32_t Unknown = INT32_MIN;
std::int32_t Shown[GridWidth][GridHeight];

std::string Dump;

void ForgetShown() {
    for (auto& column : Shown) {
        for (std::int32_t& code : column) {
            code = Unknown;
        }
    }
}

} // namespace

extern "C" {

// Back to the world of a fresh page: nothing drawn, no pass run.
EMSCRIPTEN_KEEPALIVE void tw_reset() {
    ResetWorldToLoadState(World);
    Watch = measures::Observer(World);
    Passes = 0;
    ForgetShown();
    for (auto& row : Pixels) {
        for (auto& pixel : row) {
            pixel[0] = pixel[1] = pixel[2] = pixel[3] = 0;
        }
    }
}

EMSCRIPTEN_KEEPALIVE void tw_setup() {
    SetupWorld(World);
    Watch.SetupDone();
}

// 0 to 3: east, west, north, south (the window's Add buttons in order).
EMSCRIPTEN_KEEPALIVE void tw_add(std::int32_t direction) {
    if (direction >= 0 && direction < 4) {
        EntryDirections[direction].Add(World);
    }
}

// 0 to 8: NW, N, NE, W, C, E, SW, S, SE.
EMSCRIPTEN_KEEPALIVE void tw_toggle(std::int32_t crossroads) {
    if (crossroads >= 0 && crossroads < 9) {
        const TCell centre = Crossroads[crossroads].Centre;
        ToggleIntersection(World, centre.X, centre.Y);
    }
}

// The loop's drawing: every cell whose drawn code changed since the last
// drawing. Returns the pixels, MapWidth x MapHeight RGBA.
EMSCRIPTEN_KEEPALIVE std::uint8_t* tw_draw() {
    for (std::int32_t x = 0; x < GridWidth; ++x) {
        for (std::int32_t y = 0; y < GridHeight; ++y) {
            const std::int32_t code = World.TrafficGrid[x][y];
            if (code == Shown[x][y] || !traffic::render::IsDrawn(code)) {
                continue;
            }
            Shown[x][y] = code;
            const traffic::platform::TColor colour = traffic::render::CellColour(code);
            for (std::int32_t py = y * CellPixels; py < (y + 1) * CellPixels; ++py) {
                for (std::int32_t px = x * CellPixels; px < (x + 1) * CellPixels; ++px) {
                    std::uint8_t* pixel = Pixels[py][px];
                    pixel[0] = traffic::platform::RedOf(colour);
                    pixel[1] = traffic::platform::GreenOf(colour);
                    pixel[2] = traffic::platform::BlueOf(colour);
                    pixel[3] = 255;
                }
            }
        }
    }
    return &Pixels[0][0][0];
}

// The loop's movement and clock: one pass, measured.
EMSCRIPTEN_KEEPALIVE void tw_pass() {
    measures::StepMeasured(World, &Watch);
    ++Passes;
}

// The last pass's figures and the crossings since the page opened.
EMSCRIPTEN_KEEPALIVE std::int32_t tw_moving() {
    return Watch.LastPass().Moving;
}
EMSCRIPTEN_KEEPALIVE std::int32_t tw_waiting() {
    return Watch.LastPass().Waiting;
}
EMSCRIPTEN_KEEPALIVE double tw_crossings() {
    return static_cast<double>(Watch.Totals().Crossings);
}
EMSCRIPTEN_KEEPALIVE double tw_passes() {
    return static_cast<double>(Passes);
}

// The world as the driver's dump prints it, after the same commands.
EMSCRIPTEN_KEEPALIVE const char* tw_dump() {
    Dump = script::WorldDump(World, Passes);
    return Dump.c_str();
}

// Nanoseconds of a full-table pass, as the native pass_cost measures it.
EMSCRIPTEN_KEEPALIVE double tw_pass_cost(std::int32_t passes) {
    return traffic::web::FullTablePassNanoseconds(passes);
}

} // extern "C"

int main() {
    tw_reset();
    return 0;
}
