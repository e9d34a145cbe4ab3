// A world's save, what pickling and copying a World hold.
#pragma once

#include "Extension.h"
#include "WorldSave.h"

namespace trafficsim::extension {

// A tag, the format's version and the save's bytes (boxes::SaveBytes).
py::tuple SaveWorld(WorldBox& box);

// The world a save of any format this version reads holds, checked whole;
// ValueError, and nothing read or changed anywhere, for anything wrong.
traffic::boxes::SavedWorld ReadWorldState(const py::handle& state);

// Takes every value of a save into `box` (ReadWorldState, then Restore), or
// raises ValueError and leaves it as it was.
void LoadWorld(WorldBox& box, const py::handle& state);

} // namespace trafficsim::extension
