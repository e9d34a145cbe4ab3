// A command's arguments from Python: names and counts checked, with the
// errors a Python caller expects.
#pragma once

#include "Extension.h"

#include "SignalControl.h"
#include "VehicleEntry.h"

#include <cstdint>
#include <string>

namespace trafficsim::extension {

// ValueError naming the choices for any other name.
const traffic::TEntryDirection& DirectionNamed(const std::string& name);
const traffic::TCrossroads& CrossroadsOf(const std::string& name);

// A count of passes from any Python integer (anything with __index__):
// TypeError for what is no integer, ValueError for any integer outside 1 to
// MAX_PASSES, however large.
std::uint32_t PassCount(const py::handle& n);

} // namespace trafficsim::extension
