// trafficsim._core: traffic worlds for Python. A World is one world with its
// own measures and its own lock (a WorldBox): any number live in one
// process, each call on one holds its lock, and long calls let go of the GIL,
// so threads step different worlds at once. numpy views read a world without
// copying and keep it alive; a world pickles whole.
//
// This file binds; each job lives beside it: Extension (the object behind a
// Python one, the lock a call holds), Signals (Ctrl-C in a long call), Calls
// (an environment's one call at a time), Arguments, MeasureDicts, EnvSteps
// (one environment's step), VectorSteps (the vector environment's),
// Pictures, Scripts and Saves.
#include "Extension.h"

#include "Actions.h"
#include "Arguments.h"
#include "Calls.h"
#include "MeasureDicts.h"
#include "Pictures.h"
#include "Saves.h"
#include "Scenarios.h"
#include "Scripts.h"
#include "Signals.h"
#include "VectorSteps.h"

#include "EnvStep.h"
#include "Measures.h"
#include "Script.h"
#include "SignalControl.h"
#include "VehicleEntry.h"
#include "WorldBox.h"
#include "WorldState.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace traffic;
using namespace trafficsim::extension;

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
    module.attr("MAX_ARRIVALS") = env::MaxArrivals;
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
    // Whether run_script() draws plots and heatmaps: built with Qt.
    module.attr("DRAWS_TEXT") = DrawsText;
    // The project's version, from project() in the top CMakeLists.txt.
    module.attr("__version__") = TRAFFICSIM_VERSION;
}

// What changes a world or runs it, and what it is made with.
void BindCommands(WorldClass& world) {
    // Made by a function of its own rather than py::init, which on a live
    // world would return and do nothing: a second __init__ is refused.
    world.attr("__init__") = py::cpp_function(
        [](py::handle self, const py::object& measuring, const py::object& scenario) {
            const bool measured = Flag(measuring, "measuring");
            const TScenario made = ScenarioFrom(scenario);
            if (made == Classic()) {
                MakeInPlace<WorldBox>(self, measured);
            } else {
                if (measured) {
                    throw py::value_error("measures are kept of the window's scenario alone: "
                                          "make a world of another scenario unmeasured");
                }
                MakeInPlace<WorldBox>(self, made, false);
            }
        },
        py::name("init"), py::is_method(world), py::arg("measuring") = false,
        py::arg("scenario") = py::none(),
        "Makes a fresh world of `scenario` (a trafficsim.Scenario's _Scenario; None: the "
        "window's), measured when `measuring` is True (the window's scenario only). TypeError "
        "for a `measuring` that is not True or False, and on a World that is already made.");
    world.def_property_readonly("scenario", OnMade(+[](WorldBox& box) { return box.Scenario(); }),
                                "The world's scenario, as the world takes it (_Scenario).");
    world.def_property(
        "measuring", OnMade(+[](WorldBox& box) {
            WorldLock lock(box);
            return box.Measuring();
        }),
        OnMade(+[](WorldBox& box, const py::object& on) {
            const bool measuring = Flag(on, "measuring");
            WorldLock lock(box);
            box.SetMeasuring(measuring);
        }),
        "Whether every pass is measured. Setting it True on a world that was not "
        "measured starts the measures afresh on the world as it stands; False drops them. "
        "TypeError for anything but True or False.");
    world.def("setup", OnMade(+[](WorldBox& box) {
                  WorldLock lock(box);
                  box.Setup();
              }),
              "Builds the scenario over the world as it stands: the six roads, the 45 start "
              "vehicles (slots 0 to 44) and the 36 signals. Vehicles added before, the entry "
              "count and the signal clock survive.");
    world.def("add", OnMade(+[](WorldBox& box, const std::string& direction) {
                  const TEntryDirection& add = DirectionNamed(direction);
                  WorldLock lock(box);
                  box.AddAt(static_cast<std::size_t>(&add - EntryDirections));
              }),
              py::arg("direction"),
              "Adds a vehicle where traffic heading `direction` (\"east\", \"west\", \"north\" or "
              "\"south\") enters, on a lane drawn from the world's lane generator; refused "
              "silently when the table is full or the entry cell is not free road (at open "
              "edges: an arrival that waits in its lane's queue). ValueError for any other "
              "direction.");
    world.def("toggle", OnMade(+[](WorldBox& box, const std::string& name) {
                  const std::int32_t c = CrossroadsNamed(box.Scenario(), name);
                  WorldLock lock(box);
                  box.ToggleCrossroads(c);
              }),
              py::arg("name"),
              "Flips the four signals of the crossroads `name` (NW, N, NE, W, C, E, SW, S or SE; "
              "a scenario's r<row>c<column>). ValueError for any other name.");
    world.def("tick", OnMade(+[](WorldBox& box, const py::object& n) {
                  const std::uint32_t passes = PassCount(n);
                  SignalCheck signals;
                  bool finished;
                  {
                      py::gil_scoped_release release;
                      finished = boxes::Tick(box, passes, std::ref(signals));
                  }
                  if (!finished) {
                      throw py::error_already_set();
                  }
              }),
              py::arg("n") = 1,
              "Runs n passes (1 to MAX_PASSES) without the GIL, each measured when the world is. "
              "TypeError for an n that is no integer (a bool included), ValueError for one out "
              "of range; "
              "KeyboardInterrupt on Ctrl-C, after a whole pass.");
    world.def("reset", OnMade(+[](WorldBox& box) {
                  WorldLock lock(box);
                  box.Reset();
              }),
              "Returns the world to the state of a fresh process and starts its measures afresh "
              "(if it is measured). Views stay valid and show the fresh world.");
    world.def("vehicle_count", OnMade(+[](WorldBox& box) {
                  WorldLock lock(box);
                  return std::as_const(box).VehicleCount();
              }),
              "The slot the next vehicle entry fills: 50 in a fresh world, at most MAX_VEHICLES "
              "(at open edges: the vehicles on the map).");
    world.def("signal_ticks", OnMade(+[](WorldBox& box) {
                  WorldLock lock(box);
                  return std::as_const(box).SignalTicks();
              }),
              "The signal clock: passes since every signal last flipped, 0 to its interval - 1.");
    world.def("trips_under_way", OnMade(+[](WorldBox& box) {
                  WorldLock lock(box);
                  if (!box.Scenario().OpenEdges) {
                      throw py::value_error(
                          "trips are kept at open edges only: this world's edges wrap");
                  }
                  const traffic::TTripsUnderWay under = traffic::TripsUnderWay(box.Grid());
                  py::dict made;
                  made["vehicles"] = py::int_(under.Vehicles);
                  made["delay"] = py::int_(under.Delay);
                  made["waiting"] = py::int_(under.Waiting);
                  made["stops"] = py::int_(under.Stops);
                  return made;
              }),
              "At open edges, the trips of the vehicles that arrived and have not left: a dict "
              "of 'vehicles' (on the map and in the entry queues), their 'delay', 'waiting' and "
              "'stops' so far (an entry queue's passes count as delay and waiting). ValueError "
              "where edges wrap.");
}

// The world of a box, made current where a vector environment stepped it in
// its compact form (WorldBox.h): a view shows the world as it stood when it
// was made, or last read since. Read, not changed: the compact form stays
// good for the next step.
const TWorld& Current(WorldBox& box) {
    WorldLock lock(box);
    return std::as_const(box).Full();
}

// A world of another scenario than the window's, in its grid form, to read.
const TGridWorld& GridToRead(WorldBox& box) {
    WorldLock lock(box);
    return std::as_const(box).Grid();
}

// The views of a world's memory.
void BindViews(WorldClass& world) {
    world.def(
        "grid",
        [](const py::object& self) {
            WorldBox& box = Made<WorldBox>(self);
            if (!box.IsClassic()) {
                const TGridWorld& grid = GridToRead(box);
                return ReadOnlyView(self, grid.Cells.data(), py::dtype::of<std::uint8_t>(),
                                    {grid.Width, grid.Height});
            }
            const auto& world = Current(box);
            return ReadOnlyView(self, world.TrafficGrid, py::dtype::of<std::int32_t>(),
                                {GridWidth, GridHeight});
        },
        "Read-only int32 view of the map, shape (100, 80), indexed [x, y]: 0 grass, "
        "1 road, 2 vehicle, 3 signal (a scenario's: uint8, (width, height)).");
    world.def(
        "lights",
        [](const py::object& self) {
            WorldBox& box = Made<WorldBox>(self);
            if (!box.IsClassic()) {
                // A light a bit there: read into an array of the caller's own.
                WorldLock lock(box);
                const TGridWorld& grid = std::as_const(box).Grid();
                py::array_t<std::int32_t> lights({grid.Width, grid.Height});
                std::int32_t* out = lights.mutable_data();
                for (std::int32_t x = 0; x < grid.Width; ++x) {
                    for (std::int32_t y = 0; y < grid.Height; ++y) {
                        *out++ = LightIsGreen(grid, x, y) ? lightGreen : lightRed;
                    }
                }
                return py::array(lights);
            }
            const auto& world = Current(box);
            return ReadOnlyView(self, world.LightGrid, py::dtype::of<std::int32_t>(),
                                {GridWidth, GridHeight});
        },
        "Read-only int32 view of the lights, shape (100, 80), indexed [x, y]: 0 red, 1 green "
        "(a scenario's: a copy, (width, height)).");
    world.def(
        "vehicles",
        [](const py::object& self) {
            WorldBox& box = Made<WorldBox>(self);
            if (!box.IsClassic()) {
                const TGridWorld& grid = GridToRead(box);
                return ReadOnlyView(self, grid.Vehicles.data(), VehicleType(),
                                    {static_cast<py::ssize_t>(grid.Vehicles.size())});
            }
            const auto& world = Current(box);
            return ReadOnlyView(self, world.Vehicles, VehicleType(), {MaxVehicles});
        },
        "Read-only view of the vehicle table, shape (200,) (a scenario's table), fields x, y "
        "and heading (int32).");
    world.def(
        "congestion",
        [](const py::object& self) {
            WorldBox& box = Made<WorldBox>(self);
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
    world.def("last_pass", OnMade(+[](WorldBox& box) {
                  WorldLock lock(box);
                  return LastPass(box.MeasuresOrThrow());
              }),
              "The measures of the last pass, as a dict. RuntimeError when the world is not "
              "measured.");
    world.def("totals", OnMade(+[](WorldBox& box) {
                  WorldLock lock(box);
                  return Totals(box.MeasuresOrThrow());
              }),
              "The measures since measuring started or the last reset, as a dict. RuntimeError "
              "when the world is not measured.");
    world.def("render", OnMade(&Render),
              "The map as the window draws it: uint8, shape (400, 500, 3), RGB. Drawn "
              "without the GIL.");
    world.def("run_script", OnMade(+[](WorldBox& box, const std::string& text) {
                  if (!box.IsClassic()) {
                      throw py::value_error("scripts run on the window's world: this world is "
                                            "of another scenario");
                  }
                  return RunScript(box, text);
              }),
              py::arg("text"),
              "Runs a headless driver script on this world and returns what it prints.");
    world.def("_observe", OnMade(&ObserveInto), py::arg("observation"));
}

// Pickling and copying: World() then __setstate__, which also takes a save
// into a live world, and makes whole a World that only __new__ made.
void LoadInto(py::handle self, const py::handle& state) {
    if (IsMade<WorldBox>(self)) {
        LoadWorld(Made<WorldBox>(self), state);
        return;
    }
    // Read whole first: a save refused leaves the object as it was.
    MakeFromState(self, ReadWorldState(state));
}

void BindSaves(WorldClass& world) {
    world.def("__getstate__", OnMade(&SaveWorld));
    // pybind11 takes a method of this name for a constructor, which on a
    // live world would do nothing at all; made under another name, it is a
    // plain method.
    world.attr("__setstate__") = py::cpp_function(
        &LoadInto, py::name("set_state"), py::is_method(world), py::arg("state"),
        "Takes on the world a save holds (what __getstate__ gave): map, lights, table, "
        "clock, lane generator, measures and the last pass's queues. Views stay valid "
        "and show it. ValueError, changing nothing, for a damaged or foreign save.");
    // Made again of its own scenario, which its save must match.
    world.def("__reduce__", [](const py::object& self) {
        WorldBox& box = Made<WorldBox>(self);
        const py::tuple made = box.Scenario() == traffic::Classic()
                                   ? py::tuple()
                                   : py::make_tuple(false, box.Scenario());
        return py::make_tuple(py::type::of(self), made, SaveWorld(box));
    });
}

} // namespace

PYBIND11_MODULE(_core, module) {
    module.doc() = "Traffic worlds in C++; see the trafficsim package.";

    AddConstants(module);
    WatchSignals();
    BindCalls(module);
    BindScenario(module);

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

    // The vector environment's worlds and episodes (VectorSteps.h).
    py::class_<VectorSteps> steps(module, "_VectorSteps");
    steps.attr("__init__") = py::cpp_function(
        [](py::handle self, const py::sequence& worlds, const py::sequence& demands,
           py::ssize_t passesAhead, const std::string& autoreset, py::object makeGenerator,
           py::object episodeGenerator, const std::string& reward, const std::string& observation) {
            MakeInPlace<VectorSteps>(self, worlds, demands, passesAhead, autoreset,
                                     std::move(makeGenerator), std::move(episodeGenerator), reward,
                                     observation);
        },
        py::name("init"), py::is_method(steps), py::arg("worlds"), py::arg("demands"),
        py::arg("passes_ahead"), py::arg("autoreset"), py::arg("make_generator"),
        py::arg("episode_generator"), py::arg("reward") = "waiting",
        py::arg("observation") = "queues");
    steps.def("step",
              OnMade(+[](VectorSteps& made, const py::object& actions, std::int64_t passes,
                         std::int64_t horizon, int threads, bool phases) {
                  return made.Step(actions, passes, horizon, threads, phases);
              }),
              py::arg("actions"), py::arg("passes"), py::arg("horizon"), py::arg("threads"),
              py::arg("phases"));
    steps.def("reset",
              OnMade(+[](VectorSteps& made, const py::sequence& generators,
                         const py::object& mask) { return made.Reset(generators, mask); }),
              py::arg("generators"), py::arg("mask"));
    steps.def("generators", OnMade(+[](VectorSteps& made) { return made.Generators(); }));
    steps.def("set_generator",
              OnMade(+[](VectorSteps& made, py::ssize_t i, const py::object& generator) {
                  made.SetGenerator(i, generator);
              }),
              py::arg("i"), py::arg("generator"));
    steps.def_property_readonly("info_keys",
                                [](py::handle self) { return Made<VectorSteps>(self).InfoKeys(); });
    steps.def_property_readonly("observation_size", [](py::handle self) {
        return Made<VectorSteps>(self).Shape().Observed();
    });
    steps.def_property_readonly("arrivals_per_pass", [](py::handle self) {
        return Made<VectorSteps>(self).Shape().Arrivals;
    });
    // Pickled whole (VectorSteps::State), made again on an object from
    // __new__, as copyreg makes one.
    steps.def("__reduce__", [](const py::object& self) {
        return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                              py::make_tuple(py::type::of(self)), Made<VectorSteps>(self).State());
    });
    steps.attr("__setstate__") = py::cpp_function(
        [](py::handle self, const py::tuple& state) {
            RefuseMade<VectorSteps>(self);
            AdoptInPlace(self, VectorSteps::FromState(state));
        },
        py::name("set_state"), py::is_method(steps), py::arg("state"));
    steps.def("seeds", OnMade(+[](VectorSteps& made) { return made.Seeds(); }));
    steps.def_property_readonly(
        "stuck", [](py::handle self) { return Made<VectorSteps>(self).Stuck(); },
        "Why no step can run now, or an empty string");
    steps.def(
        "view",
        [](const py::object& self, const std::string& name) {
            return Made<VectorSteps>(self).View(self, name);
        },
        py::arg("name"));
    module.attr("INFO_KEYS") = InfoKeyNames();
    module.def(
        "_read_action",
        [](const py::object& action, const py::object& scenario) {
            std::vector<std::uint8_t> bytes;
            ReadAction(action, ScenarioFrom(scenario), bytes);
            return py::array_t<std::uint8_t>(static_cast<py::ssize_t>(bytes.size()), bytes.data());
        },
        py::arg("action"), py::arg("scenario") = py::none(),
        "A single environment's action as uint8 0 and 1, a value per crossroads (Actions.h): "
        "ValueError unless it is a value per crossroads, each a boolean or a number equal to 0 "
        "or 1.");
}
