// trafficsim._core: the process's traffic world for Python. One world per
// process, as in the application: module functions act on it, numpy views
// read it without copying, and a process-wide observer keeps the measures of
// the passes tick() runs. Every call that touches the world holds one lock,
// so two Python threads never step it at once; long calls let go of the GIL.
// Python's headers before Qt's: Qt's "slots" keyword is a member name there.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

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
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace {

using namespace traffic;
using traffic::measures::Observer;
using traffic::measures::PassFigures;

// --- The world and its lock ------------------------------------------------------

std::mutex WorldMutex;

// Holds the world for one call. Waiting for it happens without the GIL, so
// a thread that steps the world without the GIL can always finish.
class WorldLock {
public:
    WorldLock() {
        py::gil_scoped_release release;
        Lock = std::unique_lock(WorldMutex);
    }

private:
    std::unique_lock<std::mutex> Lock;
};

// In static storage like the world, so that views of it outlive reset(),
// which starts it afresh in place.
Observer TheObserver;

void MeasuredPass() {
    TheObserver.BeforePass();
    StepWorld();
    TheObserver.AfterPass();
}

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

struct NamedAdd {
    const char* Name;
    void (*Add)();
};

constexpr NamedAdd Directions[] = {
    {"east", AddEastbound},
    {"west", AddWestbound},
    {"north", AddNorthbound},
    {"south", AddSouthbound},
};

template <class Table>
std::string Choices(const Table& names) {
    std::string text;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        if (i > 0) {
            text += i + 1 == std::size(names) ? " or " : ", ";
        }
        text += names[i].Name;
    }
    return text;
}

const NamedAdd& DirectionNamed(const std::string& name) {
    for (const NamedAdd& direction : Directions) {
        if (name == direction.Name) {
            return direction;
        }
    }
    throw py::value_error("unknown direction '" + name + "': add takes " + Choices(Directions));
}

const TCrossroads& CrossroadsNamed(const std::string& name) {
    for (const TCrossroads& crossroads : Crossroads) {
        if (name == crossroads.Name) {
            return crossroads;
        }
    }
    throw py::value_error("unknown crossroads '" + name + "': toggle takes " + Choices(Crossroads));
}

std::uint32_t PassCount(std::int64_t n) {
    if (n < 1 || n > script::MaxTickCount) {
        throw py::value_error("n must be a whole number from 1 to " +
                              std::to_string(script::MaxTickCount) + ", got " + std::to_string(n));
    }
    return static_cast<std::uint32_t>(n);
}

// --- Views ------------------------------------------------------------------------------

// A numpy array over memory of the world's, without a copy. Its base is a
// memoryview that only allows reading, so numpy refuses to make it writeable.
py::array ReadOnlyView(const void* data, std::size_t bytes, const py::dtype& dtype,
                       const std::vector<py::ssize_t>& shape) {
    py::object memory = py::reinterpret_steal<py::object>(PyMemoryView_FromMemory(
        static_cast<char*>(const_cast<void*>(data)), static_cast<py::ssize_t>(bytes), PyBUF_READ));
    py::object numpy = py::module_::import("numpy");
    py::tuple dimensions(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        dimensions[i] = shape[i];
    }
    return numpy.attr("frombuffer")(memory, dtype).attr("reshape")(dimensions);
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

py::dict LastPass() {
    const PassFigures& pass = TheObserver.LastPass();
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
py::dict Totals() {
    const measures::RunTotals& totals = TheObserver.Totals();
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

void Observe(std::int32_t* out) {
    const PassFigures& pass = TheObserver.LastPass();
    for (std::size_t a = 0; a < measures::ApproachCount; ++a) {
        out[a] = pass.Queues[a];
        const TCell signal = SignalCells[a];
        out[measures::ApproachCount + a] = LightGrid[signal.X][signal.Y].State;
    }
    out[2 * measures::ApproachCount] = SignalTicks;
}

// The arrays a caller hands in are used as they are, never converted: an
// output written into a converted copy would be lost. TypeError for another
// type, dtype or layout, ValueError for another shape or a read-only output.
py::array Int32Array(const py::object& given, const char* name, bool output) {
    if (!py::isinstance<py::array>(given)) {
        throw py::type_error(std::string(name) + " must be a numpy array of int32, got " +
                             std::string(py::str(py::type::of(given).attr("__name__"))));
    }
    py::array array = py::reinterpret_borrow<py::array>(given);
    if (!array.dtype().equal(py::dtype::of<std::int32_t>())) {
        throw py::type_error(std::string(name) + " must be a numpy array of int32, got " +
                             std::string(py::str(array.dtype())));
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
    py::array observation = Int32Array(given, "observation", true);
    if (observation.ndim() != 1 ||
        observation.shape(0) != static_cast<py::ssize_t>(ObservationSize)) {
        throw py::value_error("observation must have shape (" + std::to_string(ObservationSize) +
                              ",)");
    }
    return observation;
}

// Flips the crossroads of the bits of `flips`, then for each row of arrivals
// (counts for east, west, north, south) adds that many vehicles at those
// edges and runs one measured pass. Returns the arrivals placed and refused
// and the waiting vehicles summed over the passes.
py::tuple EnvStep(std::uint32_t flips, const py::object& givenArrivals,
                  const py::object& givenObservation) {
    const py::array arrivals = Int32Array(givenArrivals, "arrivals", false);
    if (arrivals.ndim() != 2 || arrivals.shape(1) != 4) {
        throw py::value_error("arrivals must have shape (passes, 4)");
    }
    py::array observation = CheckedObservation(givenObservation);
    const auto* counts = static_cast<const std::int32_t*>(arrivals.data());
    const auto passes = static_cast<std::uint64_t>(arrivals.shape(0));
    auto* out = static_cast<std::int32_t*>(observation.mutable_data());
    std::uint64_t placed = 0, refused = 0, waiting = 0;
    bool finished;
    {
        WorldLock lock;
        py::gil_scoped_release release;
        for (std::size_t c = 0; c < std::size(Crossroads); ++c) {
            if ((flips >> c) & 1u) {
                ToggleIntersection(Crossroads[c].Centre.X, Crossroads[c].Centre.Y);
            }
        }
        const std::int32_t* row = counts;
        finished = RunInterruptible(passes, [&] {
            for (std::size_t edge = 0; edge < 4; ++edge) {
                std::int32_t k = row[edge];
                // A full table takes no one and draws no lane: refuse the
                // rest at once.
                for (; k > 0 && VehicleCount < MaxVehicles; --k) {
                    const std::int32_t before = VehicleCount;
                    Directions[edge].Add();
                    (VehicleCount > before ? placed : refused) += 1;
                }
                refused += static_cast<std::uint64_t>(std::max(k, 0));
            }
            row += 4;
            MeasuredPass();
            waiting += static_cast<std::uint64_t>(TheObserver.LastPass().Waiting);
        });
        Observe(out);
    }
    if (!finished) {
        throw py::error_already_set();
    }
    return py::make_tuple(placed, refused, waiting);
}

// --- Pictures -------------------------------------------------------------------------------

// The map as the window draws it, on black where a cell is not drawn.
py::array_t<std::uint8_t> Render() {
    constexpr int Width = ui::MapWidth;
    constexpr int Height = ui::MapHeight;
    QImage view;
    {
        WorldLock lock;
        view = ui::MapImage();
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

py::str RunScript(const std::string& text) {
    const script::ParsedScript parsed = script::ParseScript(text);
    if (parsed.Error) {
        throw py::value_error(parsed.Error->Text());
    }
    std::ostringstream out;
    std::string failure;
    bool interrupted = false;
    {
        WorldLock lock;
        py::gil_scoped_release release;
        InterruptCheck check;
        script::ScriptRunner runner(out, Files().Hooks());
        runner.Prepare(parsed);
        runner.ObserveAlso(&TheObserver);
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

} // namespace

PYBIND11_MODULE(_core, module) {
    module.doc() = "The traffic world of this process, from C++; see the trafficsim package.";

    module.attr("GRID_WIDTH") = GridWidth;
    module.attr("GRID_HEIGHT") = GridHeight;
    module.attr("MAX_VEHICLES") = MaxVehicles;
    module.attr("MAX_PASSES") = script::MaxTickCount;
    module.attr("OBSERVATION_SIZE") = ObservationSize;
    py::list directions, crossroads;
    for (const NamedAdd& direction : Directions) {
        directions.append(direction.Name);
    }
    for (const TCrossroads& c : Crossroads) {
        crossroads.append(c.Name);
    }
    module.attr("DIRECTIONS") = py::tuple(directions);
    module.attr("CROSSROADS") = py::tuple(crossroads);

    module.def("setup", [] {
        WorldLock lock;
        SetupWorld();
        TheObserver.SetupDone();
    });
    module.def(
        "add",
        [](const std::string& direction) {
            const NamedAdd& add = DirectionNamed(direction);
            WorldLock lock;
            add.Add();
        },
        py::arg("direction"));
    module.def(
        "toggle",
        [](const std::string& name) {
            const TCrossroads& c = CrossroadsNamed(name);
            WorldLock lock;
            ToggleIntersection(c.Centre.X, c.Centre.Y);
        },
        py::arg("name"));
    module.def(
        "tick",
        [](std::int64_t n) {
            const std::uint32_t passes = PassCount(n);
            bool finished;
            {
                WorldLock lock;
                py::gil_scoped_release release;
                finished = RunInterruptible(passes, MeasuredPass);
            }
            if (!finished) {
                throw py::error_already_set();
            }
        },
        py::arg("n") = 1);
    module.def("reset", [] {
        WorldLock lock;
        ResetWorldToLoadState();
        TheObserver = Observer();
    });
    module.def("vehicle_count", [] {
        WorldLock lock;
        return VehicleCount;
    });
    module.def("signal_ticks", [] {
        WorldLock lock;
        return SignalTicks;
    });

    module.def("grid", [] {
        return ReadOnlyView(TrafficGrid, sizeof TrafficGrid, py::dtype::of<std::int32_t>(),
                            {GridWidth, GridHeight});
    });
    module.def("lights", [] {
        return ReadOnlyView(LightGrid, sizeof LightGrid, py::dtype::of<std::int32_t>(),
                            {GridWidth, GridHeight});
    });
    module.def("vehicles", [] {
        return ReadOnlyView(Vehicles, sizeof Vehicles, VehicleType(), {MaxVehicles});
    });
    module.def("congestion", [] {
        const measures::CongestionMap& map = TheObserver.Congestion();
        return ReadOnlyView(map.data(), sizeof map, py::dtype::of<std::uint64_t>(),
                            {GridWidth, GridHeight});
    });
    module.def("last_pass", [] {
        WorldLock lock;
        return LastPass();
    });
    module.def("totals", [] {
        WorldLock lock;
        return Totals();
    });
    module.def("render", &Render);
    module.def("run_script", &RunScript, py::arg("text"));
    module.def("_env_step", &EnvStep, py::arg("flips"), py::arg("arrivals"),
               py::arg("observation"));
    module.def(
        "_observe",
        [](const py::object& given) {
            py::array observation = CheckedObservation(given);
            WorldLock lock;
            Observe(static_cast<std::int32_t*>(observation.mutable_data()));
        },
        py::arg("observation"));
}
