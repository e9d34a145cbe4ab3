#pragma once

namespace traffic::platform {

// Blocks the calling thread for the given number of milliseconds.
void Pause(int milliseconds);

} // namespace traffic::platform
