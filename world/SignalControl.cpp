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

void AdvanceSignalClock(TWorld& world) {
    ++world.SignalTicks;
    if (world.SignalTicks >= world.SignalInterval) {
        // Every light flips, not only the 36 under signal cells, so each
        // crossroads keeps its phase relative to the others.
        for (auto& column : world.LightGrid) {
            for (LightCell& light : column) {
                ToggleLight(light);
            }
        }
        world.SignalTicks = 0;
    }
}

void ToggleIntersection(TWorld& world, std::int32_t cx, std::int32_t cy) {
    for (std::int32_t k = 0; k < SignalsPerCrossroads; ++k) {
        const TCell cell = SignalCell({cx, cy}, k);
        ToggleLight(world.LightGrid[cell.X][cell.Y]);
    }
}

} // namespace traffic
