/*
 * Renders the map first, then writes it; exceptions from either step reach the caller.
 */
#include "MapImage.h"

#include "MapRenderer.h"
#include "PngFile.h"
#include "WorldState.h"

namespace traffic::script {

void WriteMapPng(const std::string& path, const TWorld& world) {
    WritePngFile(path, render::MapImage(world));
}

} // namespace traffic::script
