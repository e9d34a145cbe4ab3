#include "VectorSteps.h"

#include "Arrays.h"

#include <algorithm>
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
    const auto bytes = [](const py::array& array) {
        return static_cast<std::size_t>(array.nbytes());
    };
    Blocks.Observations = std::make_shared<ResultBlocks>(bytes(Observations));
    Blocks.Counts = std::make_shared<ResultBlocks>(bytes(Counts));
    Blocks.Queued = std::make_shared<ResultBlocks>(bytes(Queued));
    Blocks.Rewards = std::make_shared<ResultBlocks>(static_cast<std::size_t>(N) * sizeof(double));
    Blocks.Flags = std::make_shared<ResultBlocks>(static_cast<std::size_t>(N) * sizeof(bool));
}

namespace {

// Each value of `values` (count of them) as a byte 0 or 1; false where one
// is neither 0 nor 1.
template <class Value>
bool ZerosAndOnes(const Value* values, std::size_t count, std::uint8_t* out) {
    bool fits = true;
    for (std::size_t k = 0; k < count; ++k) {
        fits = fits && (values[k] == Value(0) || values[k] == Value(1));
        out[k] = values[k] == Value(1);
    }
    return fits;
}

} // namespace

const std::uint8_t* VectorSteps::ReadActions(const py::object& given) {
    if (!py::isinstance<py::array>(given)) {
        throw py::type_error("actions must be a numpy array");
    }
    const auto actions = py::reinterpret_borrow<py::array>(given);
    if (actions.ndim() != 2 || actions.shape(0) != N || actions.shape(1) != CrossroadsCount) {
        std::string shape;
        for (py::ssize_t axis = 0; axis < actions.ndim(); ++axis) {
            shape += (axis > 0 ? ", " : "") + std::to_string(actions.shape(axis));
        }
        throw py::value_error("actions must have shape (" + std::to_string(N) + ", " +
                              std::to_string(CrossroadsCount) +
                              "): a row per environment, a value per crossroads; got shape (" +
                              shape + (actions.ndim() == 1 ? ",)" : ")"));
    }
    const char kind = actions.dtype().kind();
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
        throw py::type_error("actions must be booleans, integers or floats");
    }
    // In C order, as the rows are read.
    const py::array values = py::array::ensure(actions, py::array::c_style);
    const auto count = static_cast<std::size_t>(N * CrossroadsCount);
    ActionBytes.resize(count);
    std::uint8_t* out = ActionBytes.data();
    const void* data = values.data();
    bool fits = true;
    if (kind == 'b') {
        // Any byte: nonzero is true.
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        std::transform(bytes, bytes + count, out, [](std::uint8_t b) { return b != 0; });
    } else if (kind == 'f' && values.itemsize() == 4) {
        fits = ZerosAndOnes(static_cast<const float*>(data), count, out);
    } else if (kind == 'f' && values.itemsize() == 8) {
        fits = ZerosAndOnes(static_cast<const double*>(data), count, out);
    } else if (kind != 'f' && values.itemsize() == 1) {
        fits = kind == 'u' ? ZerosAndOnes(static_cast<const std::uint8_t*>(data), count, out)
                           : ZerosAndOnes(static_cast<const std::int8_t*>(data), count, out);
    } else if (kind != 'f' && values.itemsize() == 2) {
        fits = kind == 'u' ? ZerosAndOnes(static_cast<const std::uint16_t*>(data), count, out)
                           : ZerosAndOnes(static_cast<const std::int16_t*>(data), count, out);
    } else if (kind != 'f' && values.itemsize() == 4) {
        fits = kind == 'u' ? ZerosAndOnes(static_cast<const std::uint32_t*>(data), count, out)
                           : ZerosAndOnes(static_cast<const std::int32_t*>(data), count, out);
    } else if (kind != 'f' && values.itemsize() == 8) {
        fits = kind == 'u' ? ZerosAndOnes(static_cast<const std::uint64_t*>(data), count, out)
                           : ZerosAndOnes(static_cast<const std::int64_t*>(data), count, out);
    } else {
        throw py::type_error("actions must be booleans, integers or floats of a usual size");
    }
    if (!fits) {
        throw py::value_error("actions' values must be booleans or 0 and 1");
    }
    return out;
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
    Ran = false;
    if (threads < 1) {
        throw py::value_error("threads must be 1 or more, got " + std::to_string(threads));
    }
    const py::array active = StepArray<bool>(givenActive, "active", false, {N});
    env::Batch batch = Batch;
    batch.Actions = ReadActions(givenActions);
    batch.Meaning = MeaningOf(phases);
    // Read as bytes, nonzero true: a bool array may hold any byte.
    batch.Active = static_cast<const std::uint8_t*>(active.data());
    batch.Passes = passes;
    batch.BeginsStep = first;
    // StepMany refuses a batch (std::invalid_argument) before anything
    // runs, and otherwise runs passes.
    Ran = true;
    bool finished;
    {
        // Set while the step runs; let go with the GIL held again.
        struct Entered {
            bool& Flag;
            explicit Entered(bool& flag) : Flag(flag) { Flag = true; }
            ~Entered() { Flag = false; }
        } entered(Stepping);
        py::gil_scoped_release release;
        try {
            finished = env::StepMany(batch, threads, SignalRaised);
        } catch (const std::invalid_argument&) {
            Ran = false;
            throw;
        }
    }
    if (!finished) {
        throw py::error_already_set();
    }
}

namespace {

// The info keys, each the row of counts it reports (or -1: queued).
struct InfoKey {
    const char* Name;
    const char* Mask;
    std::int64_t Row;
};

constexpr InfoKey InfoKeys[] = {
    {"arrivals_placed", "_arrivals_placed", env::StepPlaced},
    {"arrivals_refused", "_arrivals_refused", env::StepRefused},
    {"episode_arrivals_placed", "_episode_arrivals_placed", env::EpisodePlaced},
    {"episode_arrivals_refused", "_episode_arrivals_refused", env::EpisodeRefused},
    {"steps", "_steps", env::EpisodeSteps},
    {"vehicle_count", "_vehicle_count", env::VehicleCount},
    {"queued_at", "_queued_at", -1},
};

// A fresh array of `shape` from `blocks`, a copy of `from`'s bytes.
template <class Element>
py::array_t<Element> CopyOf(ResultBlocks& blocks, const py::array& from,
                            std::vector<py::ssize_t> shape) {
    py::array_t<Element> copy = blocks.Take<Element>(std::move(shape));
    std::memcpy(copy.mutable_data(), from.data(), static_cast<std::size_t>(from.nbytes()));
    return copy;
}

// InfoDict, its masks' array made from `flags` where given.
py::dict InfoDictIn(const py::object& givenCounts, const py::object& givenQueued,
                    const py::object& givenMask, ResultBlocks* flags) {
    const py::array counts =
        StepArray<std::int64_t>(givenCounts, "counts", false, {env::CountRows, -1});
    const py::ssize_t n = counts.shape(1);
    const py::array queued = StepArray<std::int64_t>(givenQueued, "queued", false, {n, Approaches});
    const std::int64_t* rows = Data<std::int64_t>(counts);
    py::array_t<bool> present = flags != nullptr ? flags->Take<bool>({n}) : py::array_t<bool>(n);
    const std::uint8_t* mask = nullptr;
    if (givenMask.is_none()) {
        std::memset(present.mutable_data(), 1, static_cast<std::size_t>(n));
    } else {
        const py::array given = StepArray<bool>(givenMask, "mask", false, {n});
        mask = static_cast<const std::uint8_t*>(given.data());
        std::transform(mask, mask + n, present.mutable_data(),
                       [](std::uint8_t m) { return m != 0; });
    }
    py::dict infos;
    for (const InfoKey& key : InfoKeys) {
        const bool isQueued = key.Row < 0;
        const py::ssize_t width = isQueued ? Approaches : 1;
        const std::int64_t* from = isQueued ? Data<std::int64_t>(queued) : rows + key.Row * n;
        py::array value;
        if (mask == nullptr) {
            // The arrays as they are: the caller's own, fresh.
            value = isQueued ? py::array(queued)
                             : py::array_t<std::int64_t>({n}, {py::ssize_t{sizeof(std::int64_t)}},
                                                         from, counts);
        } else {
            // Zero where the mask is False, in arrays of their own.
            py::array_t<std::int64_t> masked(std::vector<py::ssize_t>{n * width});
            std::int64_t* out = masked.mutable_data();
            for (py::ssize_t i = 0; i < n; ++i) {
                for (py::ssize_t k = 0; k < width; ++k) {
                    out[i * width + k] = mask[i] ? from[i * width + k] : 0;
                }
            }
            value = masked;
        }
        infos[key.Name] = isQueued
                              ? value.attr("reshape")(n, CrossroadsCount,
                                                      py::ssize_t{traffic::SignalsPerCrossroads})
                              : py::object(value);
        infos[key.Mask] = present;
    }
    return infos;
}

} // namespace

py::dict InfoDict(const py::object& givenCounts, const py::object& givenQueued,
                  const py::object& givenMask) {
    return InfoDictIn(givenCounts, givenQueued, givenMask, nullptr);
}

py::tuple VectorSteps::Results(const py::object& givenActive, std::int64_t horizon) const {
    const py::array active = StepArray<bool>(givenActive, "active", false, {N});
    const auto* stepped = static_cast<const std::uint8_t*>(active.data());
    const auto observations =
        CopyOf<std::int32_t>(*Blocks.Observations, Observations, {N, Observed});
    const auto counts =
        CopyOf<std::int64_t>(*Blocks.Counts, Counts, {py::ssize_t{env::CountRows}, N});
    const auto queued = CopyOf<std::int64_t>(*Blocks.Queued, Queued, {N, Approaches});
    const std::int64_t* rows = counts.data();
    auto rewards = Blocks.Rewards->Take<double>({N});
    auto terminated = Blocks.Flags->Take<bool>({N});
    auto truncated = Blocks.Flags->Take<bool>({N});
    double* reward = rewards.mutable_data();
    bool* ends = truncated.mutable_data();
    bool ended = false;
    for (py::ssize_t i = 0; i < N; ++i) {
        // Negated as an integer: no -0.0 where nobody waits (g++ 12 folds
        // 0.0 - x into -x, which gives it).
        reward[i] = static_cast<double>(-rows[env::StepWaiting * N + i]);
        ends[i] = stepped[i] != 0 && horizon > 0 && rows[env::EpisodeSteps * N + i] >= horizon;
        ended = ended || ends[i];
    }
    std::memset(terminated.mutable_data(), 0, static_cast<std::size_t>(N));
    return py::make_tuple(observations, rewards, terminated, truncated,
                          InfoDictIn(counts, queued, py::none(), Blocks.Flags.get()), ended, counts,
                          queued);
}

py::tuple InfoKeyNames() {
    py::list names;
    for (const InfoKey& key : InfoKeys) {
        names.append(key.Name);
    }
    return py::tuple(names);
}

} // namespace trafficsim::extension
