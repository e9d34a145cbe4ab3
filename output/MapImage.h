#pragma once

#include "WorldState.h"

#include <string>

namespace traffic::output {

// Draws the world's map through the window's own renderer and writes it as a PNG of
// 500 x 400 pixels. The file is replaced whole or not at all; throws
// OutputError naming the file when it cannot be written.
void WriteMapPng(const std::string& path, const TWorld& world);

} // namespace traffic::output
