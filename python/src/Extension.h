// What every part of the extension shares: pybind11, the lock a short call
// holds on a world, and the check for signals a long call makes.
#pragma once

// Python's headers before Qt's: Qt's "slots" keyword is a member name there.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "WorldBox.h"

#include <mutex>

namespace py = pybind11;

namespace trafficsim::extension {

using traffic::worlds::WorldBox;

// Holds a world for one short call. Waiting for it happens without the GIL,
// so a thread that steps the world without the GIL can always finish.
class WorldLock {
public:
    explicit WorldLock(WorldBox& box) {
        py::gil_scoped_release release;
        Lock = std::unique_lock(box.Mutex);
    }

private:
    std::unique_lock<std::mutex> Lock;
};

// Long calls run without the GIL, so Python's own handler of SIGINT only
// notes the signal. They ask this between whole passes, a few milliseconds
// of work apart, with no world's lock held: the handlers it runs may read or
// change any world, the one being stepped too. True when a handler raised
// an error (KeyboardInterrupt), which is then set in this thread.
bool SignalRaised();

} // namespace trafficsim::extension
