#include "PassCost.h"

#include "ScenarioSetup.h"
#include "VehicleEntry.h"
#include "WorldPass.h"
#include "WorldReset.h"
#include "WorldState.h"

#include <chrono>

namespace web {

using namespace traffic;

namespace {

// In static storage, as the application's world is.
constinit TWorld World;

} // namespace

double FullTablePassNanoseconds(std::int32_t passes) {
    ResetWorldToLoadState(World);
    SetupWorld(World);
    void (*const adds[])(TWorld&) = {AddEastbound, AddWestbound, AddNorthbound, AddSouthbound};
    for (int i = 0; World.VehicleCount < MaxVehicles; ++i) {
        adds[i % 4](World);
        StepWorld(World);
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::int32_t i = 0; i < passes; ++i) {
        StepWorld(World);
    }
    const std::chrono::duration<double, std::nano> taken = std::chrono::steady_clock::now() - start;
    return taken.count() / passes;
}

} // namespace web
