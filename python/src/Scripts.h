// Headless driver scripts run on a world from Python.
#pragma once

#include "Extension.h"

#include <string>

namespace trafficsim::extension {

// Whether this build draws pictures with text (plots and heatmaps): built
// with Qt.
extern const bool DrawsText;

// Runs the script on the world and returns what it printed. ValueError for
// a script that does not parse, RuntimeError for one that needs a picture
// this build cannot draw, both before any of it runs; OSError for a file it
// cannot write and KeyboardInterrupt on Ctrl-C, each with `output`, what the
// script printed before it stopped.
py::str RunScript(WorldBox& box, const std::string& text);

} // namespace trafficsim::extension
