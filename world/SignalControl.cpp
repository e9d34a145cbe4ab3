#include "SignalControl.h"

namespace traffic {

void ToggleLight(LightCell& light) {
    if (light.State == lightRed) {
        light.State = lightGreen;
    } else if (light.State == lightGreen) {
        light.State = lightRed;
    }
}

void AdvanceSignalClock() {
    ++SignalTicks;
    if (SignalTicks >= SignalInterval) {
        // Every light flips, not only the 36 under signal cells, so each
        // crossroads keeps its phase relative to the others.
        for (auto& column : LightGrid) {
            for (LightCell& light : column) {
                ToggleLight(light);
            }
        }
        SignalTicks = 0;
    }
}

void ToggleIntersection(std::int32_t cx, std::int32_t cy) {
    for (std::int32_t k = 0; k < SignalsPerCrossroads; ++k) {
        const TCell cell = SignalCell({cx, cy}, k);
        ToggleLight(LightGrid[cell.X][cell.Y]);
    }
}

} // namespace traffic
