/*
 * Checks the caller's numpy arrays under the GIL, then steps or observes one world straight into
 * their memory.
 */
#include "EnvSteps.h"

#include "Arrays.h"
#include "Signals.h"

#include <functional>

namespace trafficsim::extension {

py::tuple EnvStep(WorldBox& box, std::uint32_t bits, const py::object& givenArrivals,
                  const py::object& givenObservation, const py::object& givenQueued, bool phases) {
    // The tuple returned below follows this order, so renumbering the constants stops the build
    // instead of silently swapping counts.
    static_assert(env::StepPlaced == 0 && env::StepRefused == 1 && env::StepWaiting == 2 &&
                  env::VehicleCount == 3);
    // The row count is left open and becomes the number of passes: shape (5, 4) runs five.
    const py::array arrivals =
        StepArray<std::int32_t>(givenArrivals, "arrivals", false, {-1, Edges});
    py::array observation =
        StepArray<std::int32_t>(givenObservation, "observation", true, {Observed});
    py::array queued = StepArray<std::int64_t>(givenQueued, "queued", true, {Approaches});
    env::StepCounts counts;
    SignalCheck signals;
    bool finished;
    {
        py::gil_scoped_release release;
        finished = env::StepEnvironment(
            box, {bits, MeaningOf(phases)}, Data<std::int32_t>(arrivals),
            static_cast<std::uint64_t>(arrivals.shape(0)), Data<std::int32_t>(observation),
            Data<std::int64_t>(queued), counts, std::ref(signals));
    }
    // The pending Python error is rethrown only here, outside the block above, because fetching it
    // needs the GIL.
    if (!finished) {
        throw py::error_already_set();
    }
    return py::make_tuple(counts.Placed, counts.Refused, counts.Waiting, counts.Vehicles);
}

void ObserveInto(WorldBox& box, const py::object& givenObservation) {
    py::array observation =
        StepArray<std::int32_t>(givenObservation, "observation", true, {Observed});
    // Taken after the array check, so a refused array never waits for the world.
    WorldLock lock(box);
    env::Observe(box, Data<std::int32_t>(observation));
}

} // namespace trafficsim::extension
