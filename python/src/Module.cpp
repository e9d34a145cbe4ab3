// trafficsim._core: traffic worlds for Python. A World is one world with its
// own measures and its own lock: any number live in one process, each call
// on one holds its lock, and long calls let go of the GIL, so threads step
// different worlds at once. numpy views read a world without copying and
// keep it alive; a world pickles whole.
// Python's headers before Qt's: Qt's "slots" keyword is a member name there.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "DiskFiles.h"
#include "MapRenderer.h"
#include "Measures.h"
#include "ScenarioSetup.h"
#include "Script.h"
#include "ScriptRunner.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "WorldPass.h"
#include "WorldReset.h"
#include "WorldState.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace py = pybind11;

namespace {

using namespace traffic;
using traffic::measures::Observer;
using traffic::measures::ObserverRecord;
using traffic::measures::PassFigures;

// --- A world and its lock -------------------------------------------------------

// A Python World: the world, its measures and the lock that every call
// touching either holds. Never moves (pybind11 keeps it behind a pointer),
// so the observer's reference to the world and the views into both stay
// good for the object's life.
struct WorldBox {
    explicit WorldBox(bool measuring) : Measuring(measuring) {
        if (measuring) {
            StartMeasures();
        }
    }
    // A copy of a saved world with its measures (pickling).
    WorldBox(const TWorld& world, bool measuring, const ObserverRecord& record)
        : World(world), Measuring(measuring) {
        if (measuring) {
            Measures = std::make_unique<Observer>(World, record);
        }
    }
    WorldBox(const WorldBox&) = delete;
    WorldBox& operator=(const WorldBox&) = delete;

    std::mutex Mutex;
    TWorld World;
    // Made when measuring first starts, as big as the world again (the
    // congestion map), and kept from then on, so that a view of the
    // congestion map stays good when measuring is switched off and on; used
    // only while Measuring. A world never measured has none.
    std::unique_ptr<Observer> Measures;
    bool Measuring;

    // One pass, measured when the world is measured.
    void Pass() {
        if (Measuring) {
            measures::StepMeasured(World, Measures.get());
        } else {
            StepWorld(World);
        }
    }

    // What the last pass of an environment's step left waiting: the
    // observation's queues. Empty after a reset.
    measures::PassQueues LastQueues;

    // A pass of an environment's step: measured when the world is measured,
    // and either way counting what it leaves waiting into LastQueues (an
    // unmeasured world counts only that, at little more than a bare pass).
    void QueuePass() {
        if (Measuring) {
            measures::StepMeasured(World, Measures.get());
            const PassFigures& pass = Measures->LastPass();
            LastQueues = {pass.Waiting, pass.Queues};
        } else {
            LastQueues = measures::StepCountingQueues(World);
        }
    }

    // Starts the measures afresh on the world as it stands.
    void StartMeasures() {
        if (Measures) {
            *Measures = Observer(World);
        } else {
            Measures = std::make_unique<Observer>(World);
        }
    }

    // What a save holds of the measures: a world that never had any saves
    // those of a fresh observer on a fresh world, as they would stand.
    const ObserverRecord& SavedMeasures() const {
        static const ObserverRecord none;
        return Measures ? Measures->Record() : none;
    }

    const Observer& MeasuresOrThrow() const {
        if (!Measuring) {
            throw std::runtime_error("this world keeps no measures: make it with "
                                     "World(measuring=True) or set world.measuring = True first");
        }
        return *Measures;
    }
};

// Holds a world for one call. Waiting for it happens without the GIL, so
// a thread that steps the world without the GIL can always finish.
class WorldLock {
public:
    explicit WorldLock(WorldBox& box) {
        py::gil_scoped_release release;
        Lock = std::unique_lock(box.Mutex);
    }

private:
    std::unique_lock<std::mutex> Lock;
};

// --- Ctrl-C ----------------------------------------------------------------------------

// Long calls run without the GIL, so Python's own handler of SIGINT only
// notes the signal; these calls look for it between passes, at most a few
// milliseconds of work apart, and end with the error its handler raised
// (KeyboardInterrupt), the world left after a whole pass.
constexpr std::uint32_t PassesPerSignalCheck = 4096;

// Thrown through C++ code that must unwind (the script runner, which closes
// its files on the way); the Python error stays set for the caller.
struct Interrupted {};

// Called without the GIL: true when a signal handler raised an error, which
// is then set in this thread.
bool SignalRaised() {
    py::gil_scoped_acquire gil;
    return PyErr_CheckSignals() != 0;
}

// The runner tells this about its passes; at each report it looks for a
// signal.
class InterruptCheck final : public script::PassProgress {
public:
    void Begin(std::size_t, std::string_view, std::uint64_t) override {}
    void Passes(std::uint64_t) override {
        if (SignalRaised()) {
            throw Interrupted{};
        }
    }
    void End() override {}
};

// Runs passes one after another, `count` in all, and stops early, after a
// whole pass, when a signal handler raised. False when it stopped.
template <class Pass>
bool RunInterruptible(std::uint64_t count, Pass pass) {
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t slice = std::min<std::uint64_t>(PassesPerSignalCheck, count - done);
        for (std::uint64_t i = 0; i < slice; ++i) {
            pass();
        }
        done += slice;
        if (done < count && SignalRaised()) {
            return false;
        }
    }
    return true;
}

// --- Arguments ------------------------------------------------------------------------

const TEntryDirection& DirectionNamed(const std::string& name) {
    if (const TEntryDirection* direction = EntryDirectionNamed(name)) {
        return *direction;
    }
    throw py::value_error("unknown direction '" + name + "': add takes " +
                          script::DirectionChoices());
}

const TCrossroads& CrossroadsOf(const std::string& name) {
    if (const TCrossroads* crossroads = CrossroadsNamed(name)) {
        return *crossroads;
    }
    throw py::value_error("unknown crossroads '" + name + "': toggle takes " +
                          script::CrossroadsChoices());
}

std::uint32_t PassCount(std::int64_t n) {
    if (n < 1 || n > script::MaxTickCount) {
        throw py::value_error("n must be a whole number from 1 to " +
                              std::to_string(script::MaxTickCount) + ", got " + std::to_string(n));
    }
    return static_cast<std::uint32_t>(n);
}

// --- Views ------------------------------------------------------------------------------

// A numpy array over memory of a world's, without a copy, C order. Its base
// is the World object, which the array keeps alive; the World exposes no
// buffer, so numpy refuses to make the array writeable again.
py::array ReadOnlyView(const py::object& owner, const void* data, const py::dtype& dtype,
                       std::vector<py::ssize_t> shape) {
    py::array view(dtype, std::move(shape), {}, data, owner);
    view.attr("setflags")(py::arg("write") = false);
    return view;
}

static_assert(sizeof(LightCell) == sizeof(std::int32_t));
static_assert(sizeof(TVehicle) == 3 * sizeof(std::int32_t));

py::dtype VehicleType() {
    py::list fields;
    for (const char* name : {"x", "y", "heading"}) {
        fields.append(py::make_tuple(name, "<i4"));
    }
    return py::dtype::from_args(fields);
}

// --- Measures ---------------------------------------------------------------------------

py::array_t<std::int32_t> Queues(const std::array<std::int32_t, measures::ApproachCount>& q) {
    py::array_t<std::int32_t> queues(
        {measures::CrossroadsCount, std::size_t{SignalsPerCrossroads}});
    std::copy(q.begin(), q.end(), queues.mutable_data());
    return queues;
}

py::dict LastPass(const Observer& measures) {
    const PassFigures& pass = measures.LastPass();
    py::array_t<std::int32_t> crossingsAt(measures::CrossroadsCount);
    std::copy(pass.CrossingsAt.begin(), pass.CrossingsAt.end(), crossingsAt.mutable_data());
    py::dict figures;
    figures["vehicles"] = pass.Vehicles;
    figures["moving"] = pass.Moving;
    figures["waiting"] = pass.Waiting;
    figures["crossings"] = pass.Crossings;
    figures["crossings_at"] = crossingsAt;
    figures["queues"] = Queues(pass.Queues);
    figures["queued"] = pass.Queued;
    figures["mean_wait"] = pass.MeanWait();
    figures["max_wait"] = pass.MaxWait;
    return figures;
}

// A wide sum as a Python int, exact.
py::int_ IntOf(measures::WideSum value) {
    const py::int_ high(static_cast<std::uint64_t>(value >> 64));
    const py::int_ low(static_cast<std::uint64_t>(value));
    return (high << py::int_(64)) | low;
}

// The sums of passes and vehicles stay below 2^53 (2 * 10^14 after 10^12
// passes) and convert exactly; the waiting times do not, and their mean is
// divided out in whole numbers first.
py::dict Totals(const Observer& measures) {
    const measures::RunTotals& totals = measures.Totals();
    const double passes = static_cast<double>(totals.Passes);
    const auto mean = [passes](std::uint64_t sum) {
        return passes > 0 ? static_cast<double>(sum) / passes : 0.0;
    };
    py::array_t<std::uint64_t> crossingsAt(measures::CrossroadsCount);
    std::copy(totals.CrossingsAt.begin(), totals.CrossingsAt.end(), crossingsAt.mutable_data());
    py::array_t<double> meanQueues({measures::CrossroadsCount, std::size_t{SignalsPerCrossroads}});
    for (std::size_t a = 0; a < measures::ApproachCount; ++a) {
        meanQueues.mutable_data()[a] = mean(totals.Queues[a]);
    }
    py::dict figures;
    figures["passes"] = totals.Passes;
    figures["mean_vehicles"] = mean(totals.Vehicles);
    figures["mean_moving"] = mean(totals.Moving);
    figures["crossings"] = totals.Crossings;
    figures["crossings_at"] = crossingsAt;
    figures["crossings_per_1000"] = mean(totals.Crossings) * 1000.0;
    figures["mean_wait"] = measures::Mean(totals.WaitSum, totals.Vehicles);
    figures["wait_sum"] = IntOf(totals.WaitSum);
    figures["max_wait"] = totals.MaxWait;
    figures["mean_queues"] = meanQueues;
    return figures;
}

// --- The environment's step -------------------------------------------------------------

// The observation: the 36 approach queues of the last pass, the 36 signal
// lights and the signal clock.
constexpr std::size_t ObservationSize = 2 * measures::ApproachCount + 1;

void Observe(const WorldBox& box, std::int32_t* out) {
    for (std::size_t a = 0; a < measures::ApproachCount; ++a) {
        out[a] = box.LastQueues.Queues[a];
        const TCell signal = SignalCells[a];
        out[measures::ApproachCount + a] = box.World.LightGrid[signal.X][signal.Y].State;
    }
    out[2 * measures::ApproachCount] = box.World.SignalTicks;
}

// The arrays a caller hands in are used as they are, never converted: an
// output written into a converted copy would be lost. TypeError for another
// type, dtype or layout, ValueError for another shape or a read-only output.
template <class Element>
py::array NumpyArray(const py::object& given, const char* name, bool output) {
    const py::dtype expected = py::dtype::of<Element>();
    // Made only for the message: naming a dtype costs more than the check.
    const auto wrong = [&](const py::handle& got) {
        return py::type_error(std::string(name) + " must be a numpy array of " +
                              py::str(static_cast<py::handle>(expected)).cast<std::string>() +
                              ", got " + py::str(got).cast<std::string>());
    };
    if (!py::isinstance<py::array>(given)) {
        throw wrong(py::type::of(given).attr("__name__"));
    }
    py::array array = py::reinterpret_borrow<py::array>(given);
    if (!array.dtype().equal(expected)) {
        throw wrong(array.dtype());
    }
    if (!(array.flags() & py::array::c_style)) {
        throw py::type_error(std::string(name) +
                             " must be C-contiguous; pass numpy.ascontiguousarray(...) of it");
    }
    if (output && !array.writeable()) {
        throw py::value_error(std::string(name) + " is read-only");
    }
    return array;
}

py::array CheckedObservation(const py::object& given) {
    py::array observation = NumpyArray<std::int32_t>(given, "observation", true);
    if (observation.ndim() != 1 ||
        observation.shape(0) != static_cast<py::ssize_t>(ObservationSize)) {
        throw py::value_error("observation must have shape (" + std::to_string(ObservationSize) +
                              ",)");
    }
    return observation;
}

// What a step of an environment adds up over its passes.
struct StepCounts {
    std::uint64_t Placed = 0;
    std::uint64_t Refused = 0;
    std::uint64_t Waiting = 0;
};

// Flips the crossroads of the bits of `flips`, in the order of Crossroads.
void FlipCrossroads(TWorld& world, std::uint32_t flips) {
    for (std::size_t c = 0; c < std::size(Crossroads); ++c) {
        if ((flips >> c) & 1u) {
            ToggleIntersection(world, Crossroads[c].Centre.X, Crossroads[c].Centre.Y);
        }
    }
}

// One pass of an environment's step: `row` holds the arrivals at each edge
// (east, west, north, south), added before the pass; each approach's queue
// of the pass is added to `queued`.
void EnvPass(WorldBox& box, const std::int32_t* row, std::int64_t* queued, StepCounts& counts) {
    TWorld& world = box.World;
    for (std::size_t edge = 0; edge < std::size(EntryDirections); ++edge) {
        std::int32_t k = row[edge];
        // A full table takes no one and draws no lane: refuse the rest at once.
        for (; k > 0 && world.VehicleCount < MaxVehicles; --k) {
            const std::int32_t before = world.VehicleCount;
            EntryDirections[edge].Add(world);
            (world.VehicleCount > before ? counts.Placed : counts.Refused) += 1;
        }
        counts.Refused += static_cast<std::uint64_t>(std::max(k, 0));
    }
    box.QueuePass();
    const measures::PassQueues& pass = box.LastQueues;
    counts.Waiting += static_cast<std::uint64_t>(pass.Waiting);
    for (std::size_t a = 0; a < measures::ApproachCount; ++a) {
        queued[a] += pass.Queues[a];
    }
}

// An array handed in for an environment's step, checked: `Element` values
// in C order and of this shape, writeable when it is an output.
template <class Element>
py::array StepArray(const py::object& given, const char* name, bool output,
                    std::initializer_list<py::ssize_t> shape) {
    py::array array = NumpyArray<Element>(given, name, output);
    bool fits = array.ndim() == static_cast<py::ssize_t>(shape.size());
    std::string wanted;
    py::ssize_t axis = 0;
    for (const py::ssize_t size : shape) {
        wanted += (axis > 0 ? ", " : "") + (size < 0 ? std::string("any") : std::to_string(size));
        fits = fits && (size < 0 || array.shape(axis) == size);
        ++axis;
    }
    if (!fits) {
        throw py::value_error(std::string(name) + " must have shape (" + wanted +
                              (shape.size() == 1 ? ",)" : ")"));
    }
    return array;
}

constexpr auto Edges = static_cast<py::ssize_t>(std::size(EntryDirections));
constexpr auto Approaches = static_cast<py::ssize_t>(measures::ApproachCount);
constexpr auto Observed = static_cast<py::ssize_t>(ObservationSize);

// Flips the crossroads of the bits of `flips`, then runs one pass for each
// row of arrivals (EnvPass). Returns the arrivals placed and refused and the
// waiting vehicles summed over the passes; adds each approach's queue of
// every pass to `queued` (int64, shape (36,)).
py::tuple EnvStep(WorldBox& box, std::uint32_t flips, const py::object& givenArrivals,
                  const py::object& givenObservation, const py::object& givenQueued) {
    const py::array arrivals =
        StepArray<std::int32_t>(givenArrivals, "arrivals", false, {-1, Edges});
    py::array observation = CheckedObservation(givenObservation);
    py::array queuedSums = StepArray<std::int64_t>(givenQueued, "queued", true, {Approaches});
    const auto* row = static_cast<const std::int32_t*>(arrivals.data());
    const auto passes = static_cast<std::uint64_t>(arrivals.shape(0));
    auto* out = static_cast<std::int32_t*>(observation.mutable_data());
    auto* queued = static_cast<std::int64_t*>(queuedSums.mutable_data());
    StepCounts counts;
    bool finished;
    {
        WorldLock lock(box);
        py::gil_scoped_release release;
        FlipCrossroads(box.World, flips);
        finished = RunInterruptible(passes, [&] {
            EnvPass(box, row, queued, counts);
            row += Edges;
        });
        Observe(box, out);
    }
    if (!finished) {
        throw py::error_already_set();
    }
    return py::make_tuple(counts.Placed, counts.Refused, counts.Waiting);
}

// The arena of `threads` threads, made the first time it is asked for and
// kept for the process's life: a fresh arena for each step would start its
// threads each time, and the calling thread would have done most of a
// step's worlds before they join. Never destroyed, as the threads must not
// be torn down after oneTBB's own teardown at exit.
tbb::task_arena& ArenaOf(int threads) {
    static std::mutex mutex;
    static auto* arenas = new std::map<int, tbb::task_arena>;
    const std::lock_guard lock(mutex);
    return arenas->try_emplace(threads, threads).first->second;
}

// Calls body(i) for every i from 0 to n - 1, on at most `threads` threads
// (oneTBB) of which the calling thread is one, and never more than the
// cores this process may use; with 1, in the calling thread alone. A thread
// that does not get a core in time (another program has it) takes no part,
// and the others do its share: nothing waits for it.
//
// oneTBB counts the cores once, when first used, so a single thread never
// asks it: a caller that narrows the process to one core for a while and
// runs one thread there keeps every core for later.
template <class Body>
void ForEachIndex(py::ssize_t n, int threads, const Body& body) {
    if (threads > 1) {
        threads = std::min(threads, tbb::info::default_concurrency());
    }
    if (threads <= 1) {
        for (py::ssize_t i = 0; i < n; ++i) {
            body(i);
        }
        return;
    }
    ArenaOf(threads).execute([&] {
        tbb::parallel_for(tbb::blocked_range<py::ssize_t>(0, n),
                          [&](const tbb::blocked_range<py::ssize_t>& range) {
                              for (py::ssize_t i = range.begin(); i != range.end(); ++i) {
                                  body(i);
                              }
                          });
    });
}

// The step of many environments at once, each on a world of its own, spread
// over `threads` threads (ForEachIndex) without the GIL. For world i, when
// active[i]: the crossroads whose actions[i] are 1 flipped (in the order of
// Crossroads), then `passes` passes with the arrivals
// arrivals[i, cursors[i] : cursors[i] + passes], and cursors[i] moved past
// them; its observation into observations[i], its queues added to
// queued[i], the arrivals placed and refused and the waiting vehicles
// summed over the passes added to counts[i, 0:3], and its vehicle count
// into counts[i, 3]. Worlds not active are left as they are.
void VectorStep(const py::list& worldList, const py::object& givenActive,
                const py::object& givenActions, const py::object& givenArrivals,
                const py::object& givenCursors, std::int64_t passes,
                const py::object& givenObservations, const py::object& givenQueued,
                const py::object& givenCounts, int threads) {
    const auto n = static_cast<py::ssize_t>(worldList.size());
    const auto crossroads = static_cast<py::ssize_t>(std::size(Crossroads));
    const py::array active = StepArray<bool>(givenActive, "active", false, {n});
    const py::array actions =
        StepArray<std::uint8_t>(givenActions, "actions", false, {n, crossroads});
    const py::array arrivals =
        StepArray<std::int32_t>(givenArrivals, "arrivals", false, {n, -1, Edges});
    py::array cursors = StepArray<std::int64_t>(givenCursors, "cursors", true, {n});
    py::array observations =
        StepArray<std::int32_t>(givenObservations, "observations", true, {n, Observed});
    py::array queuedSums = StepArray<std::int64_t>(givenQueued, "queued", true, {n, Approaches});
    py::array countsOut = StepArray<std::int64_t>(givenCounts, "counts", true, {n, 4});
    if (threads < 1) {
        throw py::value_error("threads must be 1 or more, got " + std::to_string(threads));
    }
    const py::ssize_t block = arrivals.shape(1);
    auto* cursor = static_cast<std::int64_t*>(cursors.mutable_data());
    const auto* isActive = static_cast<const bool*>(active.data());
    const auto* action = static_cast<const std::uint8_t*>(actions.data());
    std::vector<WorldBox*> boxes(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        boxes[i] = &worldList[i].cast<WorldBox&>();
        if (isActive[i] && (passes < 0 || cursor[i] < 0 || cursor[i] + passes > block)) {
            throw py::value_error("arrivals must hold the step's passes from each active cursor");
        }
    }
    // A world listed twice would take two steps.
    std::vector<WorldBox*> order = boxes;
    std::sort(order.begin(), order.end());
    if (std::adjacent_find(order.begin(), order.end()) != order.end()) {
        throw py::value_error("a world appears twice among the worlds");
    }
    const auto* rows = static_cast<const std::int32_t*>(arrivals.data());
    auto* observed = static_cast<std::int32_t*>(observations.mutable_data());
    auto* queued = static_cast<std::int64_t*>(queuedSums.mutable_data());
    auto* counts = static_cast<std::int64_t*>(countsOut.mutable_data());
    py::gil_scoped_release release;
    ForEachIndex(n, threads, [&](py::ssize_t i) {
        if (!isActive[i]) {
            return;
        }
        // Each world is held while it steps, and only then: a thread never
        // holds two, so steps of overlapping worlds in two calls never wait
        // for each other.
        WorldBox& box = *boxes[i];
        const std::lock_guard lock(box.Mutex);
        std::uint32_t flips = 0;
        for (py::ssize_t c = 0; c < crossroads; ++c) {
            flips |= (action[i * crossroads + c] != 0 ? 1u : 0u) << c;
        }
        FlipCrossroads(box.World, flips);
        StepCounts sums;
        const std::int32_t* row = rows + (i * block + cursor[i]) * Edges;
        for (std::int64_t p = 0; p < passes; ++p, row += Edges) {
            EnvPass(box, row, queued + i * Approaches, sums);
        }
        cursor[i] += passes;
        Observe(box, observed + i * Observed);
        std::int64_t* out = counts + i * 4;
        out[0] += static_cast<std::int64_t>(sums.Placed);
        out[1] += static_cast<std::int64_t>(sums.Refused);
        out[2] += static_cast<std::int64_t>(sums.Waiting);
        out[3] = box.World.VehicleCount;
    });
}

// --- Pictures -------------------------------------------------------------------------------

// The map as the window draws it, on black where a cell is not drawn.
py::array_t<std::uint8_t> Render(WorldBox& box) {
    constexpr int Width = render::MapWidth;
    constexpr int Height = render::MapHeight;
    QImage view;
    {
        WorldLock lock(box);
        view = render::MapImage(box.World);
    }
    py::array_t<std::uint8_t> image({Height, Width, 3});
    std::uint8_t* out = image.mutable_data();
    for (int y = 0; y < Height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(view.constScanLine(y));
        for (int x = 0; x < Width; ++x, out += 3) {
            const QRgb pixel = qAlpha(row[x]) == 0 ? 0xFF000000u : row[x];
            out[0] = static_cast<std::uint8_t>(qRed(pixel));
            out[1] = static_cast<std::uint8_t>(qGreen(pixel));
            out[2] = static_cast<std::uint8_t>(qBlue(pixel));
        }
    }
    return image;
}

// --- Scripts --------------------------------------------------------------------------------

// The files a script writes go through the driver's own code; they draw
// with Qt, which this starts on its offscreen platform the first time. The
// application object Qt then needs is never destroyed: Qt tears its own
// global state down when the process exits, after the interpreter has gone,
// and must still find it there (destroying it earlier, at the interpreter's
// exit, crashed in Qt's teardown, whichever thread had made it).
script::DiskFiles& Files() {
    static auto* const files = new script::DiskFiles;
    return *files;
}

// Raises the Python error `type` (or the one already set, when type is
// null) with the attribute `output`: what the script printed before it
// stopped.
[[noreturn]] void RaiseWithOutput(PyObject* type, const std::string& message,
                                  const std::string& printed) {
    if (type != nullptr) {
        PyErr_SetString(type, message.c_str());
    }
    py::error_already_set error;
    error.value().attr("output") = py::str(printed);
    throw error;
}

py::str RunScript(WorldBox& box, const std::string& text) {
    const script::ParsedScript parsed = script::ParseScript(text);
    if (parsed.Error) {
        throw py::value_error(parsed.Error->Text());
    }
    std::ostringstream out;
    std::string failure;
    bool interrupted = false;
    {
        WorldLock lock(box);
        py::gil_scoped_release release;
        InterruptCheck check;
        script::ScriptRunner runner(box.World, out, Files().Hooks());
        runner.Prepare(parsed);
        runner.ObserveAlso(box.Measuring ? box.Measures.get() : nullptr);
        runner.ReportProgress(&check);
        try {
            runner.Run(parsed.Commands);
            runner.Finish();
        } catch (const script::OutputError& error) {
            failure = error.what();
        } catch (const Interrupted&) {
            interrupted = true;
        }
    }
    if (interrupted) {
        RaiseWithOutput(nullptr, {}, out.str());
    }
    if (!failure.empty()) {
        RaiseWithOutput(PyExc_OSError, failure, out.str());
    }
    return py::str(out.str());
}

// --- Saving -----------------------------------------------------------------------------

// What a pickled World holds: a tag, the format's version, whether it is
// measured, and the world and its measures as bytes: every field in turn, in
// this machine's byte order, without the padding between them (whose bytes
// are arbitrary and would make equal worlds pickle differently). A world
// loads only where the same version of the format is read: any other is
// refused rather than read as something else.
constexpr const char* SavedTag = "trafficsim.World";
constexpr std::int64_t SavedFormat = 1;

// Appends fields to, and takes them from, a run of bytes.
class FieldBytes {
public:
    FieldBytes() = default;
    explicit FieldBytes(std::string_view bytes) : Bytes(bytes) {}

    template <class Value>
    requires std::has_unique_object_representations_v<Value>
    void Put(const Value& value) {
        Bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void Put(bool value) { Put(static_cast<std::uint8_t>(value)); }

    template <class Value>
    requires std::has_unique_object_representations_v<Value>
    void Get(Value& value) {
        if (Bytes.size() - Read < sizeof value) {
            throw py::value_error("a saved World is cut short");
        }
        std::memcpy(static_cast<void*>(&value), Bytes.data() + Read, sizeof value);
        Read += sizeof value;
    }
    void Get(bool& value) {
        std::uint8_t byte = 0;
        Get(byte);
        value = byte != 0;
    }

    const std::string& Text() const { return Bytes; }
    bool AllRead() const { return Read == Bytes.size(); }

private:
    std::string Bytes;
    std::size_t Read = 0;
};

// Every field of a world and of an observer's record, in order, for a
// FieldBytes to put or get.
template <class Fields, class World>
void WorldFields(Fields& f, World& w) {
    f(w.TrafficGrid);
    f(w.LightGrid);
    f(w.Vehicles);
    f(w.VehicleCount);
    f(w.StopRequested);
    f(w.SignalTicks);
    f(w.SignalInterval);
    f(w.LaneRandomState);
}

template <class Fields, class Record>
void RecordFields(Fields& f, Record& r) {
    f(r.Before);
    f(r.Waits);
    f(r.KnownVehicleCount);
    f(r.Last);
    f(r.Sums.Passes);
    f(r.Sums.Vehicles);
    f(r.Sums.Moving);
    f(r.Sums.Crossings);
    f(r.Sums.CrossingsAt);
    f(r.Sums.Queues);
    f(r.Sums.WaitSum);
    f(r.Sums.MaxWait);
    f(r.Waited);
}

py::tuple SaveWorld(WorldBox& box) {
    WorldLock lock(box);
    FieldBytes world, measures;
    auto putWorld = [&](const auto& field) { world.Put(field); };
    auto putMeasures = [&](const auto& field) { measures.Put(field); };
    WorldFields(putWorld, box.World);
    RecordFields(putMeasures, box.SavedMeasures());
    return py::make_tuple(SavedTag, SavedFormat, box.Measuring, py::bytes(world.Text()),
                          py::bytes(measures.Text()));
}

// Every index the rules and the measures take from the world's own numbers
// lies inside its arrays: a damaged save is refused, not stepped.
void CheckLoaded(const TWorld& world) {
    if (world.VehicleCount < FirstEntrySlot || world.VehicleCount > MaxVehicles) {
        throw py::value_error(
            "a saved World's vehicle count must be from " + std::to_string(FirstEntrySlot) +
            " to " + std::to_string(MaxVehicles) + ", got " + std::to_string(world.VehicleCount));
    }
    for (std::int32_t slot = 0; slot < MaxVehicles; ++slot) {
        const TVehicle& v = world.Vehicles[slot];
        if (IsMovingHeading(v.Heading) && !IsInGrid(v.X, v.Y)) {
            throw py::value_error("a saved World's vehicle " + std::to_string(slot) +
                                  " stands off the map");
        }
    }
}

// Reads all of `saved` into `value`, field by field.
template <class Value, class Each>
Value Loaded(const py::handle& saved, const char* what, Each each) {
    if (!py::isinstance<py::bytes>(saved)) {
        throw py::value_error(std::string("a saved World's ") + what + " must be bytes");
    }
    FieldBytes bytes{std::string_view(saved.cast<py::bytes>())};
    Value value{};
    auto get = [&](auto& field) { bytes.Get(field); };
    each(get, value);
    if (!bytes.AllRead()) {
        throw py::value_error(std::string("a saved World's ") + what + " is too long");
    }
    return value;
}

std::unique_ptr<WorldBox> LoadWorld(const py::tuple& saved) {
    if (saved.size() != 5 || !py::isinstance<py::str>(saved[0]) ||
        saved[0].cast<std::string>() != SavedTag || !py::isinstance<py::int_>(saved[1])) {
        throw py::value_error("not a saved trafficsim World");
    }
    const auto format = saved[1].cast<py::int_>();
    if (!format.equal(py::int_(SavedFormat))) {
        throw py::value_error("a World saved in format " + py::repr(format).cast<std::string>() +
                              " cannot be read here: this trafficsim reads format " +
                              std::to_string(SavedFormat) + " only");
    }
    const auto world =
        Loaded<TWorld>(saved[3], "world", [](auto& get, TWorld& w) { WorldFields(get, w); });
    const auto record = Loaded<ObserverRecord>(
        saved[4], "measures", [](auto& get, ObserverRecord& r) { RecordFields(get, r); });
    CheckLoaded(world);
    return std::make_unique<WorldBox>(world, saved[2].cast<bool>(), record);
}

// --- The module's contents ---------------------------------------------------------

using WorldClass = py::class_<WorldBox>;

// The world's sizes and the names its commands take.
void AddConstants(py::module_& module) {
    module.attr("GRID_WIDTH") = GridWidth;
    module.attr("GRID_HEIGHT") = GridHeight;
    module.attr("MAX_VEHICLES") = MaxVehicles;
    module.attr("MAX_PASSES") = script::MaxTickCount;
    module.attr("SIGNAL_INTERVAL") = DefaultSignalInterval;
    module.attr("OBSERVATION_SIZE") = ObservationSize;
    py::list directions, crossroads;
    for (const TEntryDirection& direction : EntryDirections) {
        directions.append(direction.Name);
    }
    for (const TCrossroads& c : Crossroads) {
        crossroads.append(c.Name);
    }
    module.attr("DIRECTIONS") = py::tuple(directions);
    module.attr("CROSSROADS") = py::tuple(crossroads);
}

// What changes a world or runs it, and what it is made with.
void BindCommands(WorldClass& world) {
    world.def(py::init<bool>(), py::arg("measuring") = false);
    world.def_property(
        "measuring",
        [](WorldBox& box) {
            WorldLock lock(box);
            return box.Measuring;
        },
        [](WorldBox& box, bool on) {
            WorldLock lock(box);
            if (on && !box.Measuring) {
                box.StartMeasures();
            }
            box.Measuring = on;
        },
        "Whether every pass is measured. Setting it True on a world that was not "
        "measured starts the measures afresh on the world as it stands; False drops them.");
    world.def(
        "setup",
        [](WorldBox& box) {
            WorldLock lock(box);
            SetupWorld(box.World);
            if (box.Measuring) {
                box.Measures->SetupDone();
            }
        },
        "Builds the scenario over the world as it stands: the six roads, the 45 start "
        "vehicles (slots 0 to 44) and the 36 signals. Vehicles added before, the entry "
        "count and the signal clock survive.");
    world.def(
        "add",
        [](WorldBox& box, const std::string& direction) {
            const TEntryDirection& add = DirectionNamed(direction);
            WorldLock lock(box);
            add.Add(box.World);
        },
        py::arg("direction"),
        "Adds a vehicle where traffic heading `direction` (\"east\", \"west\", \"north\" or "
        "\"south\") enters, on a lane drawn from the world's lane generator; refused "
        "silently when the table is full or the entry cell is not free road. ValueError "
        "for any other direction.");
    world.def(
        "toggle",
        [](WorldBox& box, const std::string& name) {
            const TCrossroads& c = CrossroadsOf(name);
            WorldLock lock(box);
            ToggleIntersection(box.World, c.Centre.X, c.Centre.Y);
        },
        py::arg("name"),
        "Flips the four signals of the crossroads `name` (NW, N, NE, W, C, E, SW, S or SE). "
        "ValueError for any other name.");
    world.def(
        "tick",
        [](WorldBox& box, std::int64_t n) {
            const std::uint32_t passes = PassCount(n);
            bool finished;
            {
                WorldLock lock(box);
                py::gil_scoped_release release;
                if (box.Measuring) {
                    finished = RunInterruptible(passes, [&box] { box.Pass(); });
                } else {
                    finished = RunInterruptible(passes, [&box] { StepWorld(box.World); });
                }
            }
            if (!finished) {
                throw py::error_already_set();
            }
        },
        py::arg("n") = 1,
        "Runs n passes (1 to MAX_PASSES) without the GIL, each measured when the world is. "
        "ValueError for n out of range; KeyboardInterrupt on Ctrl-C, after a whole pass.");
    world.def(
        "reset",
        [](WorldBox& box) {
            WorldLock lock(box);
            ResetWorldToLoadState(box.World);
            if (box.Measures) {
                box.StartMeasures();
            }
            box.LastQueues = {};
        },
        "Returns the world to the state of a fresh process and starts its measures afresh "
        "(if it is measured). Views stay valid and show the fresh world.");
    world.def(
        "vehicle_count",
        [](WorldBox& box) {
            WorldLock lock(box);
            return box.World.VehicleCount;
        },
        "The slot the next vehicle entry fills: 50 in a fresh world, at most MAX_VEHICLES.");
    world.def(
        "signal_ticks",
        [](WorldBox& box) {
            WorldLock lock(box);
            return box.World.SignalTicks;
        },
        "The signal clock: passes since every signal last flipped, 0 to 39.");
}

// The views of a world's memory.
void BindViews(WorldClass& world) {
    world.def(
        "grid",
        [](const py::object& self) {
            const auto& world = self.cast<WorldBox&>().World;
            return ReadOnlyView(self, world.TrafficGrid, py::dtype::of<std::int32_t>(),
                                {GridWidth, GridHeight});
        },
        "Read-only int32 view of the map, shape (100, 80), indexed [x, y]: 0 grass, "
        "1 road, 2 vehicle, 3 signal.");
    world.def(
        "lights",
        [](const py::object& self) {
            const auto& world = self.cast<WorldBox&>().World;
            static_assert(sizeof(LightCell) == sizeof(std::int32_t));
            return ReadOnlyView(self, world.LightGrid, py::dtype::of<std::int32_t>(),
                                {GridWidth, GridHeight});
        },
        "Read-only int32 view of the lights, shape (100, 80), indexed [x, y]: 0 red, 1 green.");
    world.def(
        "vehicles",
        [](const py::object& self) {
            const auto& world = self.cast<WorldBox&>().World;
            return ReadOnlyView(self, world.Vehicles, VehicleType(), {MaxVehicles});
        },
        "Read-only view of the vehicle table, shape (200,), fields x, y and heading (int32).");
    world.def(
        "congestion",
        [](const py::object& self) {
            WorldBox& box = self.cast<WorldBox&>();
            const measures::CongestionMap* map = nullptr;
            {
                WorldLock lock(box);
                map = &box.MeasuresOrThrow().Congestion();
            }
            return ReadOnlyView(self, map->data(), py::dtype::of<std::uint64_t>(),
                                {GridWidth, GridHeight});
        },
        "Read-only uint64 view of the congestion map, shape (100, 80). RuntimeError when "
        "the world is not measured.");
}

// The measures, and the environment's step that reads them.
void BindMeasures(WorldClass& world) {
    world.def(
        "last_pass",
        [](WorldBox& box) {
            WorldLock lock(box);
            return LastPass(box.MeasuresOrThrow());
        },
        "The measures of the last pass, as a dict. RuntimeError when the world is not "
        "measured.");
    world.def(
        "totals",
        [](WorldBox& box) {
            WorldLock lock(box);
            return Totals(box.MeasuresOrThrow());
        },
        "The measures since measuring started or the last reset, as a dict. RuntimeError "
        "when the world is not measured.");
    world.def("render", &Render,
              "The map as the window draws it: uint8, shape (400, 500, 3), RGB.");
    world.def("run_script", &RunScript, py::arg("text"),
              "Runs a headless driver script on this world and returns what it prints.");
    world.def("_env_step", &EnvStep, py::arg("flips"), py::arg("arrivals"), py::arg("observation"),
              py::arg("queued"));
    world.def(
        "_observe",
        [](WorldBox& box, const py::object& given) {
            py::array observation = CheckedObservation(given);
            WorldLock lock(box);
            Observe(box, static_cast<std::int32_t*>(observation.mutable_data()));
        },
        py::arg("observation"));
}

} // namespace

PYBIND11_MODULE(_core, module) {
    module.doc() = "Traffic worlds in C++; see the trafficsim package.";

    AddConstants(module);

    WorldClass world(module, "World", R"doc(
A traffic world of its own: the map, the lights, the vehicle table, the
signal clock and the lane generator, as fresh as in a new process, with its
own measures and its own lock.

World(measuring=False). Measuring is off unless asked for: a world that
nobody measures ticks at the bare pass's speed, and last_pass(), totals()
and congestion() raise RuntimeError. World(measuring=True), or setting
`measuring = True` later, measures every pass from then on.

Any number of worlds live in one process and never touch each other. Each
call holds the world's lock; tick(), run_script() and render() let go of
the GIL, so threads ticking different worlds run at once, and two threads
on one world take turns between calls. The views (grid(), lights(),
vehicles(), congestion()) are read without the lock and keep the world
alive. A world pickles and deep-copies whole (map, lights, table, clock,
lane generator and measures): the copy goes on exactly as the original
would, in this process or another running the same trafficsim.
)doc");
    BindCommands(world);
    BindViews(world);
    BindMeasures(world);
    world.def(py::pickle(&SaveWorld, &LoadWorld));

    module.def("_vector_step", &VectorStep, py::arg("worlds"), py::arg("active"),
               py::arg("actions"), py::arg("arrivals"), py::arg("cursors"), py::arg("passes"),
               py::arg("observations"), py::arg("queued"), py::arg("counts"), py::arg("threads"));
}
