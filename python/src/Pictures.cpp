#include "Pictures.h"

#include "MapPixels.h"

#include <mutex>
#include <utility>
#include <vector>

namespace trafficsim::extension {

py::array_t<std::uint8_t> Render(WorldBox& box) {
    constexpr int Width = traffic::render::MapWidth;
    constexpr int Height = traffic::render::MapHeight;
    py::array_t<std::uint8_t> image({Height, Width, 3});
    std::uint8_t* out = image.mutable_data();
    py::gil_scoped_release release;
    std::vector<std::uint32_t> pixels(std::size_t{Width} * Height);
    {
        const std::lock_guard lock(box.Mutex());
        traffic::render::DrawMapPixels(std::as_const(box).Full(), pixels);
    }
    for (const std::uint32_t pixel : pixels) {
        // A transparent pixel, a cell the map does not draw, is black.
        const std::uint32_t shown = (pixel >> 24) == 0 ? 0 : pixel;
        *out++ = static_cast<std::uint8_t>(shown >> 16);
        *out++ = static_cast<std::uint8_t>(shown >> 8);
        *out++ = static_cast<std::uint8_t>(shown);
    }
    return image;
}

} // namespace trafficsim::extension
