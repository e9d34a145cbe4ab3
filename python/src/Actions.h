// The actions the environments take, read by one rule: a value per
// crossroads, each a boolean, or an integer or float equal to 0 or 1, as a
// policy network emits them. A numpy array of booleans, integers or floats
// is read as it is, in any byte order and layout (a bool array's bytes
// nonzero true); anything else is read as numpy.asarray makes it, value by
// value (Python's and numpy's bools and numbers, nothing else: a string is
// no action).
#pragma once

#include "Extension.h"

#include "Scenario.h"

#include <cstdint>
#include <vector>

namespace trafficsim::extension {

// `given` as `rows` actions of the vector environment of `scenario`, shape
// (rows, crossroads), into out[rows * crossroads] as bytes 0 and 1.
// ValueError for another shape or a value that is none of the above, naming
// the environment, the value and its crossroads.
void ReadActionRows(const py::object& given, py::ssize_t rows, const traffic::TScenario& scenario,
                    std::vector<std::uint8_t>& out);

// `given` as one action of a single environment of `scenario`, shape
// (crossroads,), into out[crossroads]. ValueError as above.
void ReadAction(const py::object& given, const traffic::TScenario& scenario,
                std::vector<std::uint8_t>& out);

} // namespace trafficsim::extension
