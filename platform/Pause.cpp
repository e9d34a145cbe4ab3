/*
 * Puts the calling thread to sleep for a given number of milliseconds.
 */
#include "Pause.h"

#include <chrono>
#include <thread>

namespace traffic::platform {

void Pause(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace traffic::platform
