/*
 * Checks command arguments that come from Python and converts them to C++ values, raising
 * ValueError or TypeError for what does not fit. Names go through lookups that give null for an
 * unknown name; flags and counts share IsBool, one requiring a bool and the other refusing it.
 */
#include "Arguments.h"

#include "Script.h"

namespace trafficsim::extension {

using namespace traffic;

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

namespace {

bool IsBool(const py::handle& value) {
    // Comparing type names recognises numpy's bool without importing numpy; the scalar type is
    // numpy.bool_ in numpy 1 and numpy.bool in numpy 2.
    const std::string type = Py_TYPE(value.ptr())->tp_name;
    return PyBool_Check(value.ptr()) || type == "numpy.bool_" || type == "numpy.bool";
}

} // namespace

bool Flag(const py::handle& value, const char* name) {
    if (!IsBool(value)) {
        throw py::type_error(std::string(name) + " must be True or False, got " +
                             py::repr(value).cast<std::string>());
    }
    return value.cast<bool>();
}

std::uint32_t PassCount(const py::handle& n) {
    if (IsBool(n)) {
        throw py::type_error("n must be a whole number, got " + py::repr(n).cast<std::string>());
    }
    // Python's own TypeError for a float or a string is passed on.
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(n.ptr()));
    if (!index) {
        throw py::error_already_set();
    }
    // An integer too large for long long sets overflow to 1 or -1 instead of raising, so 10**30
    // ends in the same ValueError as 0.
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || value < 1 || value > script::MaxTickCount) {
        throw py::value_error("n must be a whole number from 1 to " +
                              std::to_string(script::MaxTickCount) + ", got " +
                              py::repr(index).cast<std::string>());
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace trafficsim::extension
