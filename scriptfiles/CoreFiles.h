// The files of a script that need nothing of Qt: rows, frame folders and maps,
// the maps drawn by the standard-library painter and encoded with zlib. A
// build without Qt writes everything but plots and heatmaps with these.
#pragma once

#include "ScriptRunner.h"
#include "WorldState.h"

#include <string>

namespace traffic::script {

// The world's map as a PNG of 500 x 400 pixels, replaced whole or not at
// all; the same pixels as WriteMapPng's. Throws OutputError naming the file
// when it cannot be written.
void WriteMapPngWithoutQt(const std::string& path, const TWorld& world);

// Creates the folder and missing parents; the name it returns is the
// folder's canonical path, the same however it was written. Throws
// OutputError naming the folder when it cannot.
std::string PrepareFrameFolder(const std::string& folder);

// Maps, rows and frame folders; WritePlot and WriteHeatmap left empty.
ScriptFiles CoreFileHooks();

} // namespace traffic::script
