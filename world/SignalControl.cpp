#include "SignalControl.h"

namespace traffic {

void ToggleLight(LightCell& light) {
    // Red and green are 0 and 1, so flipping the low bit of just those two
    // values swaps them; written without a branch, the flip of all 8,000
    // lights compiles to a few vector instructions.
    static_assert(lightRed == 0 && lightGreen == 1);
    const bool isLight = static_cast<std::uint32_t>(light.State) <= 1;
    light.State ^= static_cast<std::int32_t>(isLight);
}

void FlipAllLights(TWorld& world) {
    for (auto& column : world.LightGrid) {
        for (LightCell& light : column) {
            ToggleLight(light);
        }
    }
}

void AdvanceSignalClock(TWorld& world) {
    AdvanceSignalClock<TWorld>(world);
}

void ToggleIntersection(TWorld& world, std::int32_t cx, std::int32_t cy) {
    ToggleIntersection<TWorld>(world, cx, cy);
}

} // namespace traffic
