// The numpy arrays an environment's step is handed: checked, never
// converted, and their memory handed to the C++ step.
#pragma once

#include "Extension.h"

#include "EnvStep.h"

#include <initializer_list>
#include <string>

namespace trafficsim::extension {

namespace env = traffic::env;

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
inline env::ActionMeaning MeaningOf(bool phases) {
    return phases ? env::ActionMeaning::Phase : env::ActionMeaning::Flip;
}

} // namespace trafficsim::extension
