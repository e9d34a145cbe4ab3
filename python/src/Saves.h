// A world's save, what pickling and copying a World hold.
#pragma once

#include "Extension.h"
#include "WorldSave.h"

#include <optional>

namespace trafficsim::extension {

// A tag, the format's version and the save's bytes (boxes::SaveBytes).
py::tuple SaveWorld(WorldBox& box);

// What a save of any format this version reads holds, checked whole: a
// world of the window's scenario, or of another (Grid); ValueError, and
// nothing read or changed anywhere, for anything wrong.
struct ReadState {
    std::optional<traffic::boxes::SavedWorld> Classic;
    std::optional<traffic::boxes::SavedGrid> Grid;
};
ReadState ReadWorldState(const py::handle& state);

// Makes `self`, a World that only __new__ made, the world a save holds.
void MakeFromState(py::handle self, const ReadState& loaded);

// Takes every value of a save into `box` (ReadWorldState, then Restore), or
// raises ValueError and leaves it as it was.
void LoadWorld(WorldBox& box, const py::handle& state);

} // namespace trafficsim::extension
