// The map as a numpy image.
#pragma once

#include "Extension.h"

#include <cstdint>

namespace trafficsim::extension {

// The map as the window draws it: uint8 (400, 500, 3), RGB, black where a
// cell is not drawn. Drawn without the GIL, the world held meanwhile, by the
// standard-library painter, so a build without Qt shows the same pixels.
py::array_t<std::uint8_t> Render(WorldBox& box);

} // namespace trafficsim::extension
