// The full table every full-table pass figure is taken on (world_bench, and
// the web page's pass cost against its native twin).
#pragma once

#include "ScenarioSetup.h"
#include "VehicleEntry.h"
#include "WorldPass.h"
#include "WorldReset.h"
#include "WorldState.h"

namespace bench {

// A fresh world, Setup, then Adds in turn with a pass after each so the
// entry cells clear, until every slot is handed out.
inline void FillTable(traffic::TWorld& world) {
    using namespace traffic;
    ResetWorldToLoadState(world);
    SetupWorld(world);
    void (*const adds[])(TWorld&) = {AddEastbound, AddWestbound, AddNorthbound, AddSouthbound};
    for (int i = 0; world.VehicleCount < MaxVehicles; ++i) {
        adds[i % 4](world);
        StepWorld(world);
    }
}

} // namespace bench
