#include "EnvSteps.h"

#include "Arrays.h"

namespace trafficsim::extension {

void EnvStep(WorldBox& box, std::uint32_t bits, const py::object& givenArrivals,
             const py::object& givenObservation, const py::object& givenQueued,
             const py::object& givenCounts, bool phases) {
    static_assert(env::StepPlaced == 0 && env::StepRefused == 1 && env::StepWaiting == 2);
    const py::array arrivals =
        StepArray<std::int32_t>(givenArrivals, "arrivals", false, {-1, Edges});
    py::array observation =
        StepArray<std::int32_t>(givenObservation, "observation", true, {Observed});
    py::array queued = StepArray<std::int64_t>(givenQueued, "queued", true, {Approaches});
    py::array counts = StepArray<std::int64_t>(givenCounts, "counts", true, {3});
    env::StepCounts sums;
    bool finished;
    {
        py::gil_scoped_release release;
        finished = env::StepOne(box, {bits, MeaningOf(phases)}, Data<std::int32_t>(arrivals),
                                static_cast<std::uint64_t>(arrivals.shape(0)),
                                Data<std::int32_t>(observation), Data<std::int64_t>(queued), sums,
                                SignalRaised);
    }
    std::int64_t* out = Data<std::int64_t>(counts);
    out[env::StepPlaced] += static_cast<std::int64_t>(sums.Placed);
    out[env::StepRefused] += static_cast<std::int64_t>(sums.Refused);
    out[env::StepWaiting] += static_cast<std::int64_t>(sums.Waiting);
    if (!finished) {
        throw py::error_already_set();
    }
}

void ObserveInto(WorldBox& box, const py::object& givenObservation) {
    py::array observation =
        StepArray<std::int32_t>(givenObservation, "observation", true, {Observed});
    WorldLock lock(box);
    env::Observe(box, Data<std::int32_t>(observation));
}

} // namespace trafficsim::extension
