// One environment's step, over one world.
#pragma once

#include "Extension.h"

#include <cstdint>

namespace trafficsim::extension {

// One environment's step (env::StepEnvironment): the action's bits carried out, then
// one pass for each row of `arrivals` (int32, (passes, 4), each count from
// 0 to env::MaxArrivals: ValueError otherwise, before anything runs); the
// observation into `observation` (int32, (73,)), each approach's queue of
// every pass added to `queued` (int64, (36,)). Returns the arrivals placed
// and refused and the waiting vehicles summed over the passes, and the
// vehicle count after them: the vector step's step rows of counts
// (env::StepPlaced to env::VehicleCount), in their order.
// KeyboardInterrupt after a whole pass.
py::tuple EnvStep(WorldBox& box, std::uint32_t bits, const py::object& givenArrivals,
                  const py::object& givenObservation, const py::object& givenQueued, bool phases);

// The observation of the world as it stands into `observation` (int32,
// (73,)).
void ObserveInto(WorldBox& box, const py::object& givenObservation);

} // namespace trafficsim::extension
