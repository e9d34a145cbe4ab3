/*
 * Binds TScenario to Python and turns Python arguments into scenarios and crossroads indices. The
 * constructor and unpickling both go through NewScenario, so a scenario made either way has passed
 * ScenarioError. The fields are read-only from Python, which keeps a checked scenario valid and
 * its hash steady. Lookups by index pass through Checked before they reach the scenario's own
 * methods. ScenarioFrom and CrossroadsNamed serve callers that hold a Python object or a name.
 */
#include "Scenarios.h"

namespace trafficsim::extension {

using traffic::TScenario;

namespace {

// `index` when it is one of `count` (IndexError otherwise, naming `what`).
std::int32_t Checked(std::int32_t index, std::int32_t count, const char* what) {
    // With a count of 4 the indices 0 to 3 pass, while 4 and -1 raise. Negative indices do not
    // count from the end as they do in a Python list.
    if (index < 0 || index >= count) {
        throw py::index_error(std::string(what) + " " + std::to_string(index) +
                              " is not one of this scenario's " + std::to_string(count));
    }
    return index;
}

// Twelve values, many of them neighbours of the same type, so a swapped pair would still compile.
// The keywords in BindScenario and the tuple in its pickling follow this order and must change
// with it.
TScenario NewScenario(std::int32_t rows, std::int32_t columns, std::int32_t rowSpacing,
                      std::int32_t columnSpacing, bool openEdges, std::int32_t table,
                      std::int32_t signalInterval, bool startVehicles, std::int32_t left,
                      std::int32_t right, std::int32_t clearance, std::int32_t queueLimit) {
    TScenario s;
    s.Rows = rows;
    s.Columns = columns;
    s.RowSpacing = rowSpacing;
    s.ColumnSpacing = columnSpacing;
    s.OpenEdges = openEdges;
    s.TableSize = table;
    s.SignalInterval = signalInterval;
    s.StartVehicles = startVehicles;
    s.LeftMillionths = left;
    s.RightMillionths = right;
    s.Clearance = clearance;
    s.QueueLimit = queueLimit;
    // Checked once every field is set, and an empty string means that nothing is wrong. The text
    // becomes the ValueError's message as it is.
    if (const std::string error = traffic::ScenarioError(s); !error.empty()) {
        throw py::value_error(error);
    }
    return s;
}

} // namespace

void BindScenario(py::module_& module) {
    // Gives the keywords their defaults, read once when the module is bound. A call that names
    // only rows keeps the classic value of every other field.
    const TScenario classic = traffic::Classic();
    py::class_<TScenario>(module, "_Scenario",
                          "A scenario in the form the world takes it (world/Scenario.h); "
                          "trafficsim.Scenario makes it.")
        .def(py::init(&NewScenario), py::kw_only(), py::arg("rows") = classic.Rows,
             py::arg("columns") = classic.Columns, py::arg("row_spacing") = classic.RowSpacing,
             py::arg("column_spacing") = classic.ColumnSpacing,
             py::arg("open_edges") = classic.OpenEdges, py::arg("table") = classic.TableSize,
             py::arg("signal_interval") = classic.SignalInterval,
             py::arg("start_vehicles") = classic.StartVehicles,
             py::arg("left") = classic.LeftMillionths, py::arg("right") = classic.RightMillionths,
             py::arg("clearance") = classic.Clearance, py::arg("queue_limit") = classic.QueueLimit)
        .def_readonly("rows", &TScenario::Rows)
        .def_readonly("columns", &TScenario::Columns)
        .def_readonly("row_spacing", &TScenario::RowSpacing)
        .def_readonly("column_spacing", &TScenario::ColumnSpacing)
        .def_readonly("open_edges", &TScenario::OpenEdges)
        .def_readonly("table", &TScenario::TableSize)
        .def_readonly("signal_interval", &TScenario::SignalInterval)
        .def_readonly("start_vehicles", &TScenario::StartVehicles)
        .def_readonly("left", &TScenario::LeftMillionths)
        .def_readonly("right", &TScenario::RightMillionths)
        .def_readonly("clearance", &TScenario::Clearance)
        .def_readonly("queue_limit", &TScenario::QueueLimit)
        .def_property_readonly("width", &TScenario::Width)
        .def_property_readonly("height", &TScenario::Height)
        .def_property_readonly("crossroads", &TScenario::CrossroadsCount)
        .def_property_readonly("approaches", &TScenario::ApproachCount)
        .def_property_readonly("entry_lanes", &TScenario::EntryLaneCount)
        .def_property_readonly("world_bytes",
                               [](const TScenario& s) { return traffic::WorldBytes(s); })
        .def("centre",
             [](const TScenario& s, std::int32_t c) {
                 const traffic::TCell centre =
                     s.Centre(Checked(c, s.CrossroadsCount(), "crossroads"));
                 return py::make_tuple(centre.X, centre.Y);
             })
        .def("entry",
             [](const TScenario& s, std::int32_t lane) {
                 // The cell and the heading are flattened into one tuple of three: x, y, heading.
                 const traffic::TEntryCell entry =
                     s.EntryOf(Checked(lane, s.EntryLaneCount(), "entry lane"));
                 return py::make_tuple(entry.Cell.X, entry.Cell.Y, entry.Heading);
             })
        .def("crossroads_name",
             [](const TScenario& s, std::int32_t c) {
                 return traffic::CrossroadsName(s, Checked(c, s.CrossroadsCount(), "crossroads"));
             })
        .def("__eq__", [](const TScenario& a, const TScenario& b) { return a == b; })
        .def("__hash__",
             [](const TScenario& s) {
                 // Equal scenarios must hash alike, so only values that equality also compares
                 // belong here. These are the twelve that NewScenario sets.
                 return py::hash(py::make_tuple(s.Rows, s.Columns, s.RowSpacing, s.ColumnSpacing,
                                                s.OpenEdges, s.TableSize, s.SignalInterval,
                                                s.StartVehicles, s.LeftMillionths,
                                                s.RightMillionths, s.Clearance, s.QueueLimit));
             })
        .def(py::pickle(
            [](const TScenario& s) {
                // The reader below takes these by position, so the order here must match
                // NewScenario's parameters.
                return py::make_tuple(s.Rows, s.Columns, s.RowSpacing, s.ColumnSpacing, s.OpenEdges,
                                      s.TableSize, s.SignalInterval, s.StartVehicles,
                                      s.LeftMillionths, s.RightMillionths, s.Clearance,
                                      s.QueueLimit);
            },
            [](const py::tuple& t) {
                // A field added to the tuple changes this count too, and scenarios pickled with
                // twelve values would then be refused unless they are read separately.
                if (t.size() != 12) {
                    throw py::value_error("not a saved scenario");
                }
                return NewScenario(t[0].cast<std::int32_t>(), t[1].cast<std::int32_t>(),
                                   t[2].cast<std::int32_t>(), t[3].cast<std::int32_t>(),
                                   t[4].cast<bool>(), t[5].cast<std::int32_t>(),
                                   t[6].cast<std::int32_t>(), t[7].cast<bool>(),
                                   t[8].cast<std::int32_t>(), t[9].cast<std::int32_t>(),
                                   t[10].cast<std::int32_t>(), t[11].cast<std::int32_t>());
            }));
}

// Tries the cases in turn: None, a bound scenario, then an object holding one in its core
// attribute. The result is returned by value.
TScenario ScenarioFrom(const py::handle& given) {
    if (given.is_none()) {
        return traffic::Classic();
    }
    if (py::isinstance<TScenario>(given)) {
        return given.cast<TScenario>();
    }
    // A trafficsim.Scenario, by the scenario it holds for the extension.
    if (py::hasattr(given, "core")) {
        const py::object core = given.attr("core");
        // A core of some other type falls through to the TypeError below, like an object with no
        // core.
        if (py::isinstance<TScenario>(core)) {
            return core.cast<TScenario>();
        }
    }
    throw py::type_error(std::string("scenario must be a trafficsim.Scenario or None, got ") +
                         Py_TYPE(given.ptr())->tp_name);
}

// Asks CrossroadsName for each index in turn until one matches exactly, so the names are defined
// in one place and no table is kept. The cost grows with the number of crossroads.
std::int32_t CrossroadsNamed(const TScenario& scenario, const std::string& name) {
    for (std::int32_t c = 0; c < scenario.CrossroadsCount(); ++c) {
        if (traffic::CrossroadsName(scenario, c) == name) {
            return c;
        }
    }
    // The message gives the first and last names as a range, so it needs a scenario with at least
    // one crossroads.
    throw py::value_error("unknown crossroads '" + name + "': this world's are " +
                          traffic::CrossroadsName(scenario, 0) + " to " +
                          traffic::CrossroadsName(scenario, scenario.CrossroadsCount() - 1));
}

} // namespace trafficsim::extension
