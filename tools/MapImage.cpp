#include "MapImage.h"

#include "Canvas.h"
#include "MapRenderer.h"
#include "PngFile.h"
#include "WorldState.h"

namespace traffic::script {

void WriteMapPng(const std::string& path) {
    platform::TCanvas canvas(GridWidth * CellPixels, GridHeight * CellPixels);
    ui::DrawMap(canvas);
    WritePngFile(path, canvas.View());
}

} // namespace traffic::script
