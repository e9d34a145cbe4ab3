/*
 * Hands the picture from ui::MapImage to WritePngFile for the given path.
 */
#include "MapImage.h"

#include "MapRenderer.h"
#include "PngFile.h"
#include "WorldState.h"

namespace traffic::script {

void WriteMapPng(const std::string& path) {
    WritePngFile(path, ui::MapImage());
}

} // namespace traffic::script
