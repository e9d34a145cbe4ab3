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

// A count of passes from any Python integer (anything with __index__) but
// a bool, which Python would take as 0 or 1: TypeError for what is no
// integer, ValueError for any integer outside 1 to MAX_PASSES, however
// large.
std::uint32_t PassCount(const py::handle& n);

// True or False, numpy's bools among them, as the package takes its flags:
// TypeError naming `name` for anything else, which a bool conversion would
// take by its truth (2, None, "no").
bool Flag(const py::handle& value, const char* name);

} // namespace trafficsim::extension
