#include "MapImage.h"

#include "MapRenderer.h"
#include "PngFile.h"
#include "WorldState.h"

namespace traffic::script {

void WriteMapPng(const std::string& path, Durability durability) {
    WritePngFile(path, ui::MapImage(), durability);
}

} // namespace traffic::script
