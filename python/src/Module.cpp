// trafficsim._core: traffic worlds for Python. A World is one world with its
// own measures and its own lock (a WorldBox): any number live in one
// process, each call on one holds its lock, and long calls let go of the GIL,
// so threads step different worlds at once. numpy views read a world without
// copying and keep it alive; a world pickles whole.
// Python's headers before Qt's: Qt's "slots" keyword is a member name there.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "DiskFiles.h"
#include "EnvStep.h"
#include "MapRenderer.h"
#include "Measures.h"
#include "Script.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "WorldBox.h"
#include "WorldSave.h"
#include "WorldState.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace {

using namespace traffic;
using traffic::measures::Observer;
using traffic::measures::PassFigures;
using traffic::worlds::WorldBox;

// --- Holding a world ------------------------------------------------------------

// Holds a world for one short call. Waiting for it happens without the GIL,
// so a thread that steps the world without the GIL can always finish.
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
// notes the signal. They ask this between whole passes, a few milliseconds
// of work apart, with no world's lock held: the handlers it runs may read or
// change any world, the one being stepped too. True when a handler raised
// an error (KeyboardInterrupt), which is then set in this thread.
bool SignalRaised() {
    py::gil_scoped_acquire gil;
    return PyErr_CheckSignals() != 0;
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

// A count of passes from any Python integer (anything with __index__):
// TypeError for what is no integer, ValueError for any integer outside 1 to
// MAX_PASSES, however large.
std::uint32_t PassCount(const py::handle& n) {
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(n.ptr()));
    if (!index) {
        throw py::error_already_set();
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || value < 1 || value > script::MaxTickCount) {
        throw py::value_error("n must be a whole number from 1 to " +
                              std::to_string(script::MaxTickCount) + ", got " +
                              py::repr(index).cast<std::string>());
    }
    return static_cast<std::uint32_t>(value);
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

// --- The environments' step ---------------------------------------------------

constexpr auto Edges = static_cast<py::ssize_t>(env::EdgeCount);
constexpr auto Approaches = static_cast<py::ssize_t>(env::ApproachCount);
constexpr auto Observed = static_cast<py::ssize_t>(env::ObservationSize);
constexpr auto CrossroadsCount = static_cast<py::ssize_t>(env::CrossroadsCount);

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

// An array handed in for an environment's step, checked: `Element` values
// in C order and of this shape (-1: any size), writeable when it is an
// output.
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

template <class Element>
Element* Data(py::array& array) {
    return static_cast<Element*>(array.mutable_data());
}

template <class Element>
const Element* Data(const py::array& array) {
    return static_cast<const Element*>(array.data());
}

// The meaning of an action's bits: flip now, or the phase wanted.
env::ActionMeaning MeaningOf(bool phases) {
    return phases ? env::ActionMeaning::Phase : env::ActionMeaning::Flip;
}

// One environment's step (env::StepOne): the action's bits carried out, then
// one pass for each row of `arrivals` (int32, (passes, 4)); the observation into
// `observation` (int32, (73,)), each approach's queue of every pass added to
// `queued` (int64, (36,)). Returns the arrivals placed and refused and the
// waiting vehicles summed over the passes. KeyboardInterrupt after a whole
// pass.
py::tuple EnvStep(WorldBox& box, std::uint32_t bits, const py::object& givenArrivals,
                  const py::object& givenObservation, const py::object& givenQueued, bool phases) {
    const py::array arrivals =
        StepArray<std::int32_t>(givenArrivals, "arrivals", false, {-1, Edges});
    py::array observation =
        StepArray<std::int32_t>(givenObservation, "observation", true, {Observed});
    py::array queued = StepArray<std::int64_t>(givenQueued, "queued", true, {Approaches});
    env::StepCounts counts;
    bool finished;
    {
        py::gil_scoped_release release;
        finished = env::StepOne(box, bits, MeaningOf(phases), Data<std::int32_t>(arrivals),
                                static_cast<std::uint64_t>(arrivals.shape(0)),
                                Data<std::int32_t>(observation), Data<std::int64_t>(queued), counts,
                                SignalRaised);
    }
    if (!finished) {
        throw py::error_already_set();
    }
    return py::make_tuple(counts.Placed, counts.Refused, counts.Waiting);
}

// What a vector environment's steps are made of, made once with the
// environment: its worlds, each held (a reference of its own) for as long
// as this lives, so no world can go while a step runs; and the arrays of
// env::Batch, allocated here in the shapes and types the step needs, so
// that a step checks only what it is handed each time. Python reads and
// writes the arrays (drawing arrivals ahead, moving cursors); their
// memory never moves.
class VectorSteps {
public:
    VectorSteps(const py::sequence& worlds, py::ssize_t passesAhead)
        : N(static_cast<py::ssize_t>(py::len(worlds))) {
        if (passesAhead < 1) {
            throw py::value_error("passes_ahead must be 1 or more");
        }
        Held.reserve(static_cast<std::size_t>(N));
        Boxes.reserve(static_cast<std::size_t>(N));
        for (py::ssize_t i = 0; i < N; ++i) {
            Held.push_back(worlds[i]);
            Boxes.push_back(&Held.back().cast<WorldBox&>());
        }
        // A world listed twice would take two steps; refused here, once.
        env::CheckWorlds(Boxes);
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

    // One call of a step (env::StepMany) of the active worlds: when `first`,
    // the action rows (uint8 0 or 1, (n, 9)) carried out, the step's queued
    // and counts started from zero and the episodes' steps counted; then
    // `passes` passes from each active world's cursor, queued and counts
    // added to. KeyboardInterrupt between two rounds, every world after
    // whole passes.
    void Step(const py::object& givenActions, const py::object& givenActive, std::int64_t passes,
              int threads, bool phases, bool first) {
        if (threads < 1) {
            throw py::value_error("threads must be 1 or more, got " + std::to_string(threads));
        }
        const py::array actions =
            StepArray<std::uint8_t>(givenActions, "actions", false, {N, CrossroadsCount});
        const py::array active = StepArray<bool>(givenActive, "active", false, {N});
        env::Batch batch = Batch;
        batch.Actions = Data<std::uint8_t>(actions);
        batch.Meaning = phases ? env::ActionMeaning::Phase : env::ActionMeaning::Flip;
        batch.Active = Data<bool>(active);
        batch.Passes = passes;
        batch.BeginsStep = first;
        env::CheckBatch(batch);
        bool finished;
        {
            py::gil_scoped_release release;
            finished = env::StepMany(batch, threads, SignalRaised);
        }
        if (!finished) {
            throw py::error_already_set();
        }
    }

    py::array Arrivals, Cursors, Observations, Queued, Counts;

private:
    py::ssize_t N;
    std::vector<py::object> Held;
    std::vector<WorldBox*> Boxes;
    env::Batch Batch;
};

// --- Pictures -------------------------------------------------------------------------------

// The map as the window draws it, on black where a cell is not drawn. Drawn
// without the GIL, the world held meanwhile.
py::array_t<std::uint8_t> Render(WorldBox& box) {
    constexpr int Width = render::MapWidth;
    constexpr int Height = render::MapHeight;
    py::array_t<std::uint8_t> image({Height, Width, 3});
    std::uint8_t* out = image.mutable_data();
    py::gil_scoped_release release;
    const std::lock_guard lock(box.Mutex);
    const QImage view = render::MapImage(box.World);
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
    worlds::ScriptEnd end;
    {
        py::gil_scoped_release release;
        end = worlds::RunScript(box, parsed, out, Files().Hooks(), SignalRaised);
    }
    if (end.How == worlds::ScriptEnd::Interrupted) {
        RaiseWithOutput(nullptr, {}, out.str());
    }
    if (end.How == worlds::ScriptEnd::Failed) {
        RaiseWithOutput(PyExc_OSError, end.Failure, out.str());
    }
    return py::str(out.str());
}

// --- Saving -----------------------------------------------------------------------------

// What a pickled World holds: a tag, the format's version, whether it is
// measured, and as bytes (worlds::WorldBytes and the rest) the world, its
// measures and the last pass's queues. Format 1 had no queues; it is still
// read, with none. A world loads only where its format is read: any other
// is refused rather than read as something else.
constexpr const char* SavedTag = "trafficsim.World";
constexpr std::int64_t SavedFormat = 2;

py::tuple SaveWorld(WorldBox& box) {
    WorldLock lock(box);
    return py::make_tuple(SavedTag, SavedFormat, box.Measuring,
                          py::bytes(worlds::WorldBytes(box.World)),
                          py::bytes(worlds::MeasuresBytes(box.SavedMeasures())),
                          py::bytes(worlds::QueuesBytes(box.LastQueues)));
}

std::string_view SavedBytes(const py::handle& saved, const char* what) {
    if (!py::isinstance<py::bytes>(saved)) {
        throw py::value_error(std::string("a saved World's ") + what + " must be bytes");
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(saved.ptr(), &data, &size);
    return {data, static_cast<std::size_t>(size)};
}

// Takes every value of a save into `box`, or raises ValueError and leaves
// it as it was.
void LoadWorld(WorldBox& box, const py::handle& state) {
    if (!py::isinstance<py::tuple>(state)) {
        throw py::value_error("not a saved trafficsim World");
    }
    const auto saved = py::reinterpret_borrow<py::tuple>(state);
    if (saved.size() < 2 || !py::isinstance<py::str>(saved[0]) ||
        saved[0].cast<std::string>() != SavedTag || !py::isinstance<py::int_>(saved[1])) {
        throw py::value_error("not a saved trafficsim World");
    }
    const auto format = saved[1].cast<py::int_>();
    const bool queues = format.equal(py::int_(SavedFormat));
    if (!queues && !format.equal(py::int_(1))) {
        throw py::value_error("a World saved in format " + py::repr(format).cast<std::string>() +
                              " cannot be read here: this trafficsim reads formats 1 and " +
                              std::to_string(SavedFormat));
    }
    if (saved.size() != (queues ? 6u : 5u)) {
        throw py::value_error("not a saved trafficsim World");
    }
    if (!py::isinstance<py::bool_>(saved[2])) {
        throw py::value_error("a saved World's measuring must be True or False");
    }
    const std::string none = worlds::QueuesBytes({});
    const worlds::SavedWorld loaded = worlds::LoadSavedWorld(
        SavedBytes(saved[3], "world"), saved[2].cast<bool>(), SavedBytes(saved[4], "measures"),
        queues ? SavedBytes(saved[5], "queues") : std::string_view(none));
    WorldLock lock(box);
    box.Restore(loaded.World, loaded.Measuring, loaded.Measures, loaded.LastQueues);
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
    module.attr("OBSERVATION_SIZE") = env::ObservationSize;
    module.attr("QUEUES_AT") = env::QueuesAt;
    module.attr("LIGHTS_AT") = env::LightsAt;
    module.attr("CLOCK_AT") = env::ClockAt;
    module.attr("SIGNALS_PER_CROSSROADS") = SignalsPerCrossroads;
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
            box.SetMeasuring(on);
        },
        "Whether every pass is measured. Setting it True on a world that was not "
        "measured starts the measures afresh on the world as it stands; False drops them.");
    world.def(
        "setup",
        [](WorldBox& box) {
            WorldLock lock(box);
            box.Setup();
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
        [](WorldBox& box, const py::object& n) {
            const std::uint32_t passes = PassCount(n);
            bool finished;
            {
                py::gil_scoped_release release;
                finished = worlds::Tick(box, passes, SignalRaised);
            }
            if (!finished) {
                throw py::error_already_set();
            }
        },
        py::arg("n") = 1,
        "Runs n passes (1 to MAX_PASSES) without the GIL, each measured when the world is. "
        "TypeError for an n that is no integer, ValueError for one out of range; "
        "KeyboardInterrupt on Ctrl-C, after a whole pass.");
    world.def(
        "reset",
        [](WorldBox& box) {
            WorldLock lock(box);
            box.Reset();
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

// The measures, the pictures, scripts and the environments' step.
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
              "The map as the window draws it: uint8, shape (400, 500, 3), RGB. Drawn "
              "without the GIL.");
    world.def("run_script", &RunScript, py::arg("text"),
              "Runs a headless driver script on this world and returns what it prints.");
    world.def("_env_step", &EnvStep, py::arg("action"), py::arg("arrivals"), py::arg("observation"),
              py::arg("queued"), py::arg("phases") = false);
    world.def(
        "_observe",
        [](WorldBox& box, const py::object& given) {
            py::array observation = StepArray<std::int32_t>(given, "observation", true, {Observed});
            WorldLock lock(box);
            env::Observe(box, Data<std::int32_t>(observation));
        },
        py::arg("observation"));
}

// Pickling and copying: World() then __setstate__, which also takes a save
// into a live world.
void BindSaves(WorldClass& world) {
    world.def("__getstate__", &SaveWorld);
    // pybind11 takes a method of this name for a constructor, which on a
    // live world would do nothing at all; made under another name, it is a
    // plain method.
    world.attr("__setstate__") = py::cpp_function(
        &LoadWorld, py::name("set_state"), py::is_method(world), py::arg("state"),
        "Takes on the world a save holds (what __getstate__ gave): map, lights, table, "
        "clock, lane generator, measures and the last pass's queues. Views stay valid "
        "and show it. ValueError, changing nothing, for a damaged or foreign save.");
    world.def("__reduce__", [](const py::object& self) {
        return py::make_tuple(py::type::of(self), py::tuple(), SaveWorld(self.cast<WorldBox&>()));
    });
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
on one world take turns between calls (a long tick() or run_script() lets
go of the world every few thousand passes, where another thread, or a
signal handler, may read or change it). The views (grid(), lights(),
vehicles(), congestion()) are read without the lock and keep the world
alive. A world pickles and deep-copies whole (map, lights, table, clock,
lane generator, measures and the last environment step's queues): the copy
answers every call as the original does and goes on exactly as it would,
in this process or another running the same trafficsim.
)doc");
    BindCommands(world);
    BindViews(world);
    BindMeasures(world);
    BindSaves(world);

    py::class_<VectorSteps>(module, "_VectorSteps")
        .def(py::init<const py::sequence&, py::ssize_t>(), py::arg("worlds"),
             py::arg("passes_ahead"))
        .def("step", &VectorSteps::Step, py::arg("actions"), py::arg("active"), py::arg("passes"),
             py::arg("threads"), py::arg("phases"), py::arg("first"))
        .def_readonly("arrivals", &VectorSteps::Arrivals, "int32 (n, passes_ahead, 4)")
        .def_readonly("cursors", &VectorSteps::Cursors, "int64 (n,)")
        .def_readonly("observations", &VectorSteps::Observations, "int32 (n, 73)")
        .def_readonly("queued", &VectorSteps::Queued, "int64 (n, 36), summed over a step")
        .def_readonly("counts", &VectorSteps::Counts,
                      "int64 (7, n): a step's arrivals placed and refused and waiting vehicles, "
                      "the vehicle count, an episode's arrivals placed and refused and steps");
}
