/*
 * Paints a world's map into a new numpy array of height by width by 3 bytes. The array is made
 * while the GIL is still held. The GIL is then let go before the world's mutex is taken, so a wait
 * for the world does not stop the interpreter. The mutex covers the painting alone; the bytes are
 * copied out after it.
 */
#include "Pictures.h"

#include "MapPixels.h"

#include <mutex>
#include <utility>
#include <vector>

namespace trafficsim::extension {

using traffic::TScenario;

py::array_t<std::uint8_t> Render(WorldBox& box) {
    const TScenario& scenario = box.Scenario();
    const bool classic = box.IsClassic();
    const int cell = classic ? traffic::CellPixels : traffic::render::CellPixelsOf(scenario);
    const int width = classic ? traffic::render::MapWidth : scenario.Width() * cell;
    const int height = classic ? traffic::render::MapHeight : scenario.Height() * cell;
    py::array_t<std::uint8_t> image({height, width, 3});
    std::uint8_t* out = image.mutable_data();
    py::gil_scoped_release release;
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) *
                                      static_cast<std::size_t>(height));
    {
        const std::lock_guard lock(box.Mutex());
        if (classic) {
            traffic::render::DrawMapPixels(std::as_const(box).Full(), pixels);
        } else {
            traffic::render::DrawMapPixels(std::as_const(box).Grid(), pixels);
        }
    }
    // Alpha is the top byte, then red, green and blue: 0xFF102030 gives 16, 32, 48.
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
