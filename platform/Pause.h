#pragma once

namespace platform {

// Blocks the calling thread for the given number of milliseconds.
void Pause(int milliseconds);

} // namespace platform
