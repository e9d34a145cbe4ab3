#include "VectorSteps.h"

#include "Arrays.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace trafficsim::extension {

VectorSteps::VectorSteps(const py::sequence& worlds, py::ssize_t passesAhead)
    : N(static_cast<py::ssize_t>(py::len(worlds))) {
    if (passesAhead < 1) {
        throw py::value_error("passes_ahead must be 1 or more");
    }
    // The arrivals' bytes, counted without a product that could overflow.
    constexpr auto most = std::numeric_limits<py::ssize_t>::max();
    if (passesAhead >
        most / (std::max<py::ssize_t>(N, 1) * Edges * py::ssize_t{sizeof(std::int32_t)})) {
        throw py::value_error("passes_ahead of " + std::to_string(passesAhead) + " for " +
                              std::to_string(N) + " worlds is more arrivals than memory holds");
    }
    Held.reserve(static_cast<std::size_t>(N));
    Boxes.reserve(static_cast<std::size_t>(N));
    for (py::ssize_t i = 0; i < N; ++i) {
        Held.push_back(worlds[i]);
        Boxes.push_back(&Made<WorldBox>(Held.back()));
    }
    // A world listed twice would take two steps; refused here, once.
    env::CheckWorlds(Boxes);
    // Stepped here, each keeps the compact form (WorldBox.h).
    for (WorldBox* box : Boxes) {
        WorldLock lock(*box);
        box->KeepCompact = true;
    }
    Batch.Worlds = Boxes;
    Arrivals = py::array_t<std::int32_t>({N, passesAhead, Edges});
    Cursors = py::array_t<std::int64_t>(N);
    Observations = py::array_t<std::int32_t>({N, Observed});
    Queued = py::array_t<std::int64_t>({N, Approaches});
    Counts = py::array_t<std::int64_t>({py::ssize_t{env::CountRows}, N});
    for (py::array* array : {&Arrivals, &Cursors, &Observations, &Queued, &Counts}) {
        std::memset(array->mutable_data(), 0, static_cast<std::size_t>(array->nbytes()));
    }
    Batch.Arrivals = Data<std::int32_t>(Arrivals);
    Batch.Block = passesAhead;
    Batch.Cursors = Data<std::int64_t>(Cursors);
    Batch.Observations = Data<std::int32_t>(Observations);
    Batch.Queued = Data<std::int64_t>(Queued);
    Batch.Counts = Data<std::int64_t>(Counts);
}

void VectorSteps::Step(const py::object& givenActions, const py::object& givenActive,
                       std::int64_t passes, int threads, bool phases, bool first) {
    // Checked and set with the GIL held: no other call comes between.
    if (Stepping) {
        PyErr_SetString(PyExc_RuntimeError,
                        "these vector steps are stepping already, in another thread or in the "
                        "call a signal handler interrupted: one step at a time");
        throw py::error_already_set();
    }
    if (threads < 1) {
        throw py::value_error("threads must be 1 or more, got " + std::to_string(threads));
    }
    const py::array actions =
        StepArray<std::uint8_t>(givenActions, "actions", false, {N, CrossroadsCount});
    const py::array active = StepArray<bool>(givenActive, "active", false, {N});
    env::Batch batch = Batch;
    batch.Actions = Data<std::uint8_t>(actions);
    batch.Meaning = MeaningOf(phases);
    // Read as bytes, nonzero true: a bool array may hold any byte.
    batch.Active = static_cast<const std::uint8_t*>(active.data());
    batch.Passes = passes;
    batch.BeginsStep = first;
    bool finished;
    {
        // Set while the step runs; let go with the GIL held again.
        struct Entered {
            bool& Flag;
            explicit Entered(bool& flag) : Flag(flag) { Flag = true; }
            ~Entered() { Flag = false; }
        } entered(Stepping);
        py::gil_scoped_release release;
        finished = env::StepMany(batch, threads, SignalRaised);
    }
    if (!finished) {
        throw py::error_already_set();
    }
}

} // namespace trafficsim::extension
