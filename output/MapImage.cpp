/*
 * Joins the map renderer to the PNG writer, whose errors pass through to callers.
 */
#include "MapImage.h"

#include "MapRenderer.h"
#include "PngFile.h"
#include "WorldState.h"

namespace traffic::output {

void WriteMapPng(const std::string& path, const TWorld& world) {
    WritePngFile(path, traffic::render::MapImage(world));
}

} // namespace traffic::output
