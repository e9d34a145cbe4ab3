#include "Saves.h"

#include "WorldSave.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace trafficsim::extension {

using namespace traffic;

namespace {

// What a pickled World holds: a tag, the format's version, whether it is
// measured, and as bytes (worlds::WorldBytes and the rest) the world, its
// measures and the last pass's queues. Format 1 had no queues; it is still
// read, with none. A world loads only where its format is read: any other
// is refused rather than read as something else.
constexpr const char* SavedTag = "trafficsim.World";
constexpr std::int64_t SavedFormat = 2;

std::string_view SavedBytes(const py::handle& saved, const char* what) {
    if (!py::isinstance<py::bytes>(saved)) {
        throw py::value_error(std::string("a saved World's ") + what + " must be bytes");
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(saved.ptr(), &data, &size);
    return {data, static_cast<std::size_t>(size)};
}

} // namespace

py::tuple SaveWorld(WorldBox& box) {
    WorldLock lock(box);
    return py::make_tuple(SavedTag, SavedFormat, box.Measuring,
                          py::bytes(worlds::WorldBytes(box.World)),
                          py::bytes(worlds::MeasuresBytes(box.SavedMeasures())),
                          py::bytes(worlds::QueuesBytes(box.LastQueues)));
}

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

} // namespace trafficsim::extension
