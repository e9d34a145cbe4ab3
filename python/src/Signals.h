// Ctrl-C in a long call, noticed without the GIL.
//
// Python's C-level handler of a signal only notes it; the Python handler
// (KeyboardInterrupt for SIGINT, or what signal.signal() set) runs when the
// main thread next holds the GIL and asks. A long call runs without the GIL,
// and taking it back to ask waits out a busy Python thread's switch interval
// (5 ms by default) every time: asked every few thousand passes, that made a
// long call beside a busy thread several times slower. So a long call asks
// Python only when there is something to run:
//
// - In front of Python's C-level handler of each signal Python handles
//   stands one of ours, which notes in a flag that a signal came and hands it
//   on to Python's, unchanged. It is put there for SIGINT when the extension
//   is made (WatchSignals), and for every signal Python then handles at the
//   first check of each long call and after every handler run (signal.signal()
//   may have set new ones), and left there: nothing Python does with a signal
//   changes, and signal.signal() replaces it as it would replace Python's.
// - A check takes the GIL and runs Python's handlers when the flag is set, and
//   besides at least every AskPythonEvery, for what reaches Python without a
//   signal (_thread.interrupt_main()) or comes to a handler set some other way.
// - Only the main thread runs Python's signal handlers: a long call on any
//   other thread never asks, and never takes the GIL for it.
//
// Threads. What signals carry our handler, and which is Python's, is changed
// by the main thread alone; the flag is an atomic that the delivery of a
// signal on any thread sets.
#pragma once

#include "Extension.h"

#include <chrono>

namespace trafficsim::extension {

// The longest a long call on the main thread goes without asking Python.
inline constexpr std::chrono::milliseconds AskPythonEvery{250};

// What a long call asks between whole passes (a boxes::Interrupt), made for
// each call.
class SignalCheck {
public:
    // With the GIL held, before the call lets go of it. Runs Python's
    // handlers of a signal that came since Python last ran them;
    // py::error_already_set when one raised, before the call does anything.
    SignalCheck();

    // Asked without the GIL, between whole passes and with no world's lock
    // held: the handlers it runs may read or change any world, the one being
    // stepped too. True when a handler raised an error (KeyboardInterrupt),
    // which is then set in this thread.
    bool operator()();

private:
    bool OnMainThread;
    bool Watching = false;
    std::chrono::steady_clock::time_point Asked;
};

// Learns Python's C-level signal handler and stands ours in front of it;
// once, when the module is made, with the GIL held.
void WatchSignals();

} // namespace trafficsim::extension
