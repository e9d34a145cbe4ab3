// A world's measures as Python dicts of numbers and numpy arrays.
#pragma once

#include "Extension.h"

#include "Measures.h"

namespace trafficsim::extension {

// The measures of the last pass.
py::dict LastPass(const traffic::measures::Observer& measures);

// The measures since measuring started or the last reset.
py::dict Totals(const traffic::measures::Observer& measures);

} // namespace trafficsim::extension
