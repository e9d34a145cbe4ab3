/*
 * Takes the GIL back so that Python's pending signal handlers can run.
 */
#include "Extension.h"

namespace trafficsim::extension {

bool SignalRaised() {
    py::gil_scoped_acquire gil;
    return PyErr_CheckSignals() != 0;
}

} // namespace trafficsim::extension
