#include "Saves.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace trafficsim::extension {

using namespace traffic;

namespace {

// What a pickled World holds: a tag, the format's version, and what that
// version wrote.
//   5: a world of another scenario than the window's: the save's bytes
//      (boxes::GridSaveBytes), its trips with their delay, waiting and
//      stops.
//   4: as 5, its trips without them; they load with those from zero.
//   3: the save's bytes, one run with a checksum (boxes::SaveBytes).
//   2: whether it is measured, and as bytes (boxes::WorldBytes and the
//      rest) the world, its measures and the last pass's queues.
//   1: as 2 without the queues; it loads with none.
// A world loads only where its format is read: any other is refused rather
// than read as something else.
constexpr const char* SavedTag = "trafficsim.World";
constexpr std::int64_t SavedFormat = 5;

std::string_view SavedBytes(const py::handle& saved, const char* what) {
    if (!py::isinstance<py::bytes>(saved)) {
        throw py::value_error(std::string("a saved World's ") + what + " must be bytes");
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(saved.ptr(), &data, &size);
    return {data, static_cast<std::size_t>(size)};
}

ReadState ReadParts(const py::tuple& saved, std::int64_t format) {
    const std::size_t size = format >= 3 ? 3 : format == 2 ? 6 : 5;
    if (saved.size() != size) {
        throw py::value_error("not a saved trafficsim World");
    }
    if (format >= 4) {
        return {std::nullopt, boxes::LoadGridSave(SavedBytes(saved[2], "save"))};
    }
    if (format == 3) {
        return {boxes::LoadSave(SavedBytes(saved[2], "save")), std::nullopt};
    }
    if (!py::isinstance<py::bool_>(saved[2])) {
        throw py::value_error("a saved World's measuring must be True or False");
    }
    const std::string none = boxes::QueuesBytes({});
    return {boxes::LoadSavedWorld(SavedBytes(saved[3], "world"), saved[2].cast<bool>(),
                                  SavedBytes(saved[4], "measures"),
                                  format == 2 ? SavedBytes(saved[5], "queues")
                                              : std::string_view(none)),
            std::nullopt};
}

} // namespace

py::tuple SaveWorld(WorldBox& box) {
    WorldLock lock(box);
    if (!box.IsClassic()) {
        return py::make_tuple(
            SavedTag, SavedFormat,
            py::bytes(boxes::GridSaveBytes(std::as_const(box).Grid(), box.LastScenarioQueues())));
    }
    return py::make_tuple(SavedTag, std::int64_t{3},
                          py::bytes(boxes::SaveBytes(std::as_const(box).Full(), box.Measuring(),
                                                     box.SavedMeasures(), box.LastQueues())));
}

ReadState ReadWorldState(const py::handle& state) {
    if (!py::isinstance<py::tuple>(state)) {
        throw py::value_error("not a saved trafficsim World");
    }
    const auto saved = py::reinterpret_borrow<py::tuple>(state);
    if (saved.size() < 2 || !py::isinstance<py::str>(saved[0]) ||
        saved[0].cast<std::string>() != SavedTag || !py::isinstance<py::int_>(saved[1])) {
        throw py::value_error("not a saved trafficsim World");
    }
    const auto format = saved[1].cast<py::int_>();
    for (std::int64_t read = 1; read <= SavedFormat; ++read) {
        if (format.equal(py::int_(read))) {
            try {
                return ReadParts(saved, read);
            } catch (const boxes::SaveError& error) {
                throw py::value_error(error.what());
            }
        }
    }
    throw py::value_error("a World saved in format " + py::repr(format).cast<std::string>() +
                          " cannot be read here: this trafficsim reads formats 1 to " +
                          std::to_string(SavedFormat));
}

void LoadWorld(WorldBox& box, const py::handle& state) {
    const ReadState loaded = ReadWorldState(state);
    const TScenario& saved = loaded.Grid ? loaded.Grid->World.Scenario : ClassicScenario;
    if (!(saved == box.Scenario())) {
        throw py::value_error("a World takes a save of its own scenario alone: this save's "
                              "world is of another");
    }
    WorldLock lock(box);
    if (loaded.Grid) {
        box.RestoreGrid(loaded.Grid->World, loaded.Grid->LastQueues);
    } else {
        const boxes::SavedWorld& classic = *loaded.Classic;
        box.Restore(classic.World, classic.Measuring, classic.Measures, classic.LastQueues);
    }
}

void MakeFromState(py::handle self, const ReadState& loaded) {
    if (loaded.Grid) {
        MakeInPlace<WorldBox>(self, loaded.Grid->World.Scenario, false);
        Made<WorldBox>(self).RestoreGrid(loaded.Grid->World, loaded.Grid->LastQueues);
        return;
    }
    MakeInPlace<WorldBox>(self);
    const boxes::SavedWorld& classic = *loaded.Classic;
    Made<WorldBox>(self).Restore(classic.World, classic.Measuring, classic.Measures,
                                 classic.LastQueues);
}

} // namespace trafficsim::extension
