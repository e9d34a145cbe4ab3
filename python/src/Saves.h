// A world's save, what pickling and copying a World hold.
#pragma once

#include "Extension.h"

namespace trafficsim::extension {

// A tag, the format's version, whether the world is measured, and as bytes
// the world, its measures and the last pass's queues.
py::tuple SaveWorld(WorldBox& box);

// Takes every value of a save into `box`, or raises ValueError and leaves
// it as it was.
void LoadWorld(WorldBox& box, const py::handle& state);

} // namespace trafficsim::extension
